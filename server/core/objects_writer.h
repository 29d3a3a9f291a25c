// veltroy-server pack --objects DIR: every file of a release cut into
// content-defined chunks (msg/chunker.h) and laid out as immutable files
// named by their SHA-256, so that any static HTTP server, CDN or object store
// can serve them as they are:
//   DIR/ab/abcdef…   a chunk's bytes (the 64 lower-case hex digits of its
//                    SHA-256; the folder is the first two)
//   DIR/ab/abcdef…   a file's chunk index (msg/chunk_index.h), named likewise
// An object that is already there is kept (same name, same bytes), so a
// directory can hold many releases and a new one adds only its new chunks.
// The layout and the index format are in docs/pack-format.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msg/chunk_index.h"
#include "release_spec.h"

namespace veltroy::server {

// The ExtraRecord that names a mirror of the release's objects (wire.h,
// kMirrorMarker): false with the reason when the URL is not an http:// or
// https:// URL of printable ASCII without spaces that fits the record.
bool MirrorRecord(const std::string& strUrl, std::vector<uint8_t>& record, std::string& strError);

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
