#include "platform/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltroy {

CInstallLock::Result CInstallLock::Acquire(const std::string& strInstallDir) {
  if (Held()) return Result::kLocked;
  std::string path = strInstallDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  // The holder removes the file before it lets go: a lock taken on a file
  // that is no longer at its name is taken again on the new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    CNativeHandle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) return Result::kFailed;
    const int n = static_cast<int>(fd.Get());
    if (::flock(n, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Result::kBusy;
      return Result::kFailed;
    }
    struct stat held {
    }, named{};
    if (::fstat(n, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      m_strPath = std::move(path);
      m_file = std::move(fd);
      return Result::kLocked;
    }
  }
  errno = EAGAIN;
  return Result::kFailed;
}

void CInstallLock::Release() {
  if (!Held()) return;
  ::unlink(m_strPath.c_str());
  m_file = CNativeHandle();
}

}  // namespace veltroy
