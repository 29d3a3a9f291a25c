/*
 * Uses an open file handle as the lock: while it lives, a second open of the same file fails with
 * a sharing violation, which Acquire reports as kBusy. The handle in m_file is the whole lock
 * state.
 */
#include "platform/install_lock.h"

#include <cerrno>

#include "platform/win32_errno.h"
#include "platform/win32_text.h"

namespace veltroy {

CInstallLock::Result CInstallLock::Acquire(const std::string& strInstallDir) {
  if (Held()) return Result::kLocked;
  std::string path = strInstallDir;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '\\';
  path += kFileName;
  const std::wstring wpath = WidenPath(path);
  if (wpath.empty()) {
    errno = EINVAL;
    return Result::kFailed;
  }
  // Shared with nobody, and gone with the last handle: the system lets go
  // of it however the process ends.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The error code is read at once, before another system call can replace it.
    const DWORD nError = GetLastError();
    if (nError == ERROR_SHARING_VIOLATION || nError == ERROR_ACCESS_DENIED) return Result::kBusy;
    FailWin32();
    return Result::kFailed;
  }
  m_strPath = std::move(path);
  m_file = CNativeHandle(reinterpret_cast<NativeHandle>(h));
  return Result::kLocked;
}

// Closing the handle also deletes the file, through FILE_FLAG_DELETE_ON_CLOSE.
void CInstallLock::Release() { m_file = CNativeHandle(); }

}  // namespace veltroy
