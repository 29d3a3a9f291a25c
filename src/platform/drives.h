// The places an installation may go, with their free space. On Linux that is
// the user's home directory: its file system stands in for a fixed disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltroy {

struct DriveInfo {
  std::string strRoot;      // ends with '/'
  bool bFixed = false;      // a fixed or RAM disk (removable and network roots never qualify)
  bool bQueryOk = false;    // the free-space query succeeded
  uint64_t nFreeBytes = 0;  // the volume's free bytes (not the caller's quota)
};

// In order; the last qualifying entry is the default.
std::vector<DriveInfo> ListDrives();

// Free bytes of the file system that holds strPath (f_bfree * f_frsize);
// false when it cannot be queried.
bool QueryFreeBytes(const std::string& strPath, uint64_t& nFree);

}  // namespace veltroy
