// A large file's FileReply encoded from its source as a stream, straight
// into a pack: the content is read in pieces (its MD5 and SHA-256 taken on
// the way), compressed through a temporary file when the method asks for it,
// and written with its header (and enciphered, when the release is) at an
// offset the pack gives. It holds a few MiB whatever the file's size. The
// reply is the one the in-memory encoding makes of the same file, except
// that LZO, which needs the whole content, is never chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "release.h"
#include "release_build.h"
#include "release_spec.h"

namespace veltroy::server {

struct StreamedPayload {
  uint64_t nOffset = 0;  // in the pack
  uint32_t nSize = 0;    // of the stored payload (the FileReply body, enciphered or not)
  uint32_t nCrc = 0;     // CRC-32 of the stored payload
};

// Reserves n bytes of the pack's payload area and returns their offset.
using ReserveFn = std::function<uint64_t(uint64_t n)>;

// Encodes fs into the pack open as fdPack (temporary files go into
// strTmpDir), filling file.record and file.served (no payload) as the
// in-memory encoding does. false with a message naming the file.
bool StreamFileReply(const FileSpec& fs, const ReleaseOptions& opts, int fdPack, const std::string& strTmpDir,
                     const ReserveFn& reserve, EncodedFile& file, StreamedPayload& out, std::string& strError);

}  // namespace veltroy::server
