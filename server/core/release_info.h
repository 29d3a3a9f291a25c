// What the served release says about itself for monitoring: the serial and
// expiry of its signed file list.
#pragma once

#include <cstdint>

#include "release.h"

namespace veltroy::server {

struct ReleaseSignatureInfo {
  bool bSigned = false;
  uint64_t nSerial = 0;
  uint64_t nExpiry = 0;  // Unix seconds
};

// Decodes the release's list reply (from memory or its pack) and reads the
// signature block; an unsigned or undecodable list gives bSigned false.
ReleaseSignatureInfo ReadReleaseSignature(const CRelease& release);

}  // namespace veltroy::server
