// What a release's file list says about its signature: read back from the
// list reply as an installer gets it (deciphered and decompressed), so that
// the pack command and the server judge a pack by what it really carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "release.h"

namespace veltroy::server {

struct SignedListInfo {
  bool bSigned = false;
  uint64_t nSerial = 0;  // release serial of the signature block
  uint64_t nExpiry = 0;  // Unix seconds
  bool bCertified = false;
  uint64_t nCertSerial = 0;
  uint64_t nCertNotAfter = 0;  // Unix seconds
};

// The list reply body of a release (from memory or its pack file). false
// with the reason.
bool ReadListBody(const CRelease& release, std::vector<uint8_t>& body, std::string& strError);

// The signature block and certificate of a list body.
SignedListInfo InspectListBody(const std::vector<uint8_t>& body);

// Both in one: false with the reason when the list cannot be read.
bool InspectRelease(const CRelease& release, SignedListInfo& info, std::string& strError);

// The same of a pack file (checked whole, as a server opens it).
bool InspectPack(const std::string& strPath, const CipherKey& cipher, unsigned nThreads, SignedListInfo& info,
                 std::string& strError);

}  // namespace veltroy::server
