// A file's chunk index: the cut's parameters, the file's size and SHA-256,
// and each chunk's length and SHA-256 in content order. Mirrors serve it as
// an object of its own, named by its SHA-256; a chunked release's file
// records carry that name (signed with the list), so every chunk fetched by
// it is checked against a digest that comes from the list. Layout in
// docs/pack-format.md ("Chunk index").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msg/chunker.h"

namespace veltroy {

inline constexpr char kChunkIndexMagic[8] = {'V', 'L', 'T', 'C', 'H', 'I', 'X', '1'};
inline constexpr size_t kChunkIndexHeaderSize = 64;
inline constexpr size_t kChunkIndexEntrySize = 36;

struct ChunkIndex {
  ChunkParams params;
  uint64_t nContentSize = 0;
  Sha256Digest fileDigest{};
  std::vector<ChunkInfo> chunks;  // in content order; offsets follow from the lengths
};

std::vector<uint8_t> EncodeChunkIndex(const ChunkIndex& index);
// false when bytes are not a well-formed index (bad magic, parameters, a
// count that does not match the length, lengths that do not add up to the
// content size or break the cut's bounds). Never reads past n.
bool DecodeChunkIndex(const uint8_t* p, size_t n, ChunkIndex& index);

// Builds a file's index from its content fed in pieces (the whole-file
// digest taken on the way).
class CChunkIndexer {
 public:
  explicit CChunkIndexer(const ChunkParams& params = kDefaultChunkParams);
  void Feed(const uint8_t* p, size_t n);
  // The index of everything fed; the object is spent afterwards.
  ChunkIndex Finish();

 private:
  ChunkIndex m_index;
  CChunkStream m_stream;
  CSha256 m_whole;
};

}  // namespace veltroy
