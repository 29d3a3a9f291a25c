// veltroy-server pack --objects DIR: every file of a release cut into
// content-defined chunks (msg/chunker.h) and laid out as immutable files
// named by their SHA-256, so that any static HTTP server, CDN or object store
// can serve them as they are:
//   DIR/ab/abcdef…   a chunk's bytes (the 64 lower-case hex digits of its
//                    SHA-256; the folder is the first two)
//   DIR/ab/abcdef…   a file's chunk index (ChunkIndex below), named likewise
// An object that is already there is kept (same name, same bytes), so a
// directory can hold many releases and a new one adds only its new chunks.
// The layout and the index format are in docs/pack-format.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msg/chunker.h"
#include "release_spec.h"

namespace veltroy::server {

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
// content size or break the cut's bounds).
bool DecodeChunkIndex(const uint8_t* p, size_t n, ChunkIndex& index);

// "ab/abcdef…" for digest d.
std::string ObjectName(const Sha256Digest& d);

struct ObjectsSummary {
  uint64_t nFiles = 0;
  uint64_t nChunks = 0;                    // of every file, repeats included
  uint64_t nChunksWritten = 0;             // new objects
  uint64_t nBytesWritten = 0;              // bytes of the new chunk objects
  uint64_t nContentBytes = 0;              // of every file
  uint64_t nIndexBytes = 0;                // of every file's index
  std::vector<Sha256Digest> indexDigests;  // one per file of spec, in order
};

// Cuts every file of spec (on nThreads threads) into strDir, creating it.
// Each object is written to a temporary name beside it and renamed, so a
// reader never sees a partial object. false with a message naming the file.
bool WriteObjects(const ReleaseSpec& spec, const std::string& strDir, const ChunkParams& params, unsigned nThreads,
                  ObjectsSummary& summary, std::string& strError);

}  // namespace veltroy::server
