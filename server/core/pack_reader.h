// Opens a pack (pack_format.h) as a release whose replies are sent from the
// file: nothing of the payloads is read into memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "release.h"

namespace veltroy::server {

class CPackReader {
 public:
  // Checks the header (magic, format version, its checksum, the length of
  // the file), the index (checksum, every entry within the data, every reply
  // within 65535 frames, no duplicate file ids) and every payload's CRC-32
  // (on nThreads threads, 0: one per core), then returns the release. The
  // key must be the one the pack was enciphered with (an enciphered pack
  // records a check of it). nullptr with "FILE: reason" when the pack is
  // missing, foreign, truncated or corrupt: such a pack is never served.
  // pObjects: where the release answers object requests from (or null).
  static std::shared_ptr<const CRelease> Open(const std::string& strPath, const CipherKey& cipher, unsigned nThreads,
                                              std::string& strError,
                                              std::shared_ptr<const CObjectStore> pObjects = nullptr);

  // The source digest in a pack's header (the quick form's cache key);
  // false when the file is not a readable pack with a sound header.
  static bool SourceDigest(const std::string& strPath, std::array<uint8_t, 32>& digest);
};

}  // namespace veltroy::server
