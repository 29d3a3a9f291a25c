/*
 * Offers the home directory as the single candidate. If its space query fails, the entry is still
 * listed, with bQueryOk false and zero free bytes; without a home directory the list is empty.
 */
#include "platform/drives.h"

#include <sys/statvfs.h>

#include "platform/home_dir.h"

namespace veltroy {

bool QueryFreeBytes(const std::string& strPath, uint64_t& nFree) {
  struct statvfs st {};
  if (statvfs(strPath.c_str(), &st) != 0) return false;
  // Total free blocks, not the share left to an unprivileged user.
  nFree = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
  return true;
}

std::vector<DriveInfo> ListDrives() {
  std::string strHome = HomeDirectory();
  if (strHome.empty()) return {};
  DriveInfo drive;
  // "/" already ends with the separator the field promises.
  drive.strRoot = strHome == "/" ? strHome : strHome + "/";
  drive.bFixed = true;
  drive.bQueryOk = QueryFreeBytes(strHome, drive.nFreeBytes);
  return {drive};
}

}  // namespace veltroy
