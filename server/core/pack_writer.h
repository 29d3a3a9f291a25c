// veltroy-server pack: encodes a release once into a pack file
// (pack_format.h) that any number of servers then serve without encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "release.h"
#include "release_spec.h"

namespace veltroy::server {

// Encodes spec with opts (on opts.nThreads threads, reporting opts.progress)
// into a pack at strPath. The pack is written to a temporary file beside it,
// flushed, and renamed over strPath only when complete: a server serving
// the old file keeps serving it, and a failed run leaves nothing behind; the
// temporary files of runs that were killed are removed by the next one.
// sourceDigest goes into the header (the quick form's cache key; zero
// otherwise). false with a message naming the file at fault.
bool WritePack(const ReleaseSpec& spec, const ReleaseOptions& opts, const std::string& strPath,
               const std::array<uint8_t, 32>& sourceDigest, std::string& strError);

// What a pack made from spec with opts depends on: the records, every
// source's path, size, modification time and inode, and the encoding
// options. The quick form's cache is reused only when this is unchanged.
std::array<uint8_t, 32> ReleaseSourceDigest(const ReleaseSpec& spec, const ReleaseOptions& opts);

}  // namespace veltroy::server
