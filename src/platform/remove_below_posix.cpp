#include "platform/remove_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/install_fs_os.h"

namespace veltroy {
namespace {

RemoveResult Remove(const std::string& strInstallDir, const RelPath& path, bool bDir) {
  if (path.empty()) return RemoveResult::kMissing;
  std::string strReal;
  CDirHandle parent = installfs::OpenParentOf(strInstallDir, path, strReal);
  if (!parent.Valid()) return RemoveResult::kMissing;
  const int fd = static_cast<int>(parent.Get());
  struct stat st {};
  if (fstatat(fd, strReal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return RemoveResult::kMissing;
  if (bDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return RemoveResult::kMissing;
  if (unlinkat(fd, strReal.c_str(), bDir ? AT_REMOVEDIR : 0) == 0) return RemoveResult::kRemoved;
  return RemoveResult::kFailed;
}

}  // namespace

RemoveResult RemoveFileBelow(const std::string& strInstallDir, const RelPath& path) {
  return Remove(strInstallDir, path, false);
}

RemoveResult RemoveEmptyDirBelow(const std::string& strInstallDir, const RelPath& dir) {
  return Remove(strInstallDir, dir, true);
}

bool MoveAsideRunningFile(const std::string&, const RelPath&) { return false; }

RemoveResult RemoveEmptyInstallDir(const std::string& strInstallDir) {
  std::string strDir = strInstallDir;
  while (strDir.size() > 1 && strDir.back() == '/') strDir.pop_back();
  struct stat st {};
  if (lstat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return RemoveResult::kMissing;
  return rmdir(strDir.c_str()) == 0 ? RemoveResult::kRemoved : RemoveResult::kFailed;
}

}  // namespace veltroy
