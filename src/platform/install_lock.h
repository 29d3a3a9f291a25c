// One installer at a time in an install directory: the lock file
// ".veltroy-lock" in it, held for the whole run (flock on POSIX, a handle
// that shares nothing on Windows). The system releases it when the process
// ends in any way, a kill included; the holder removes the file when it is
// done, and a file left by a killed run is taken over by the next one.
#pragma once

#include <string>

#include "platform/native_handle.h"

namespace veltroy {

class CInstallLock {
 public:
  static constexpr char kFileName[] = ".veltroy-lock";
  enum class Result {
    kLocked,
    kBusy,    // another process holds it
    kFailed,  // the file cannot be made (errno kept)
  };

  CInstallLock() = default;
  ~CInstallLock() { Release(); }
  CInstallLock(const CInstallLock&) = delete;
  CInstallLock& operator=(const CInstallLock&) = delete;

  // Takes the lock of strInstallDir (which must exist) without waiting.
  Result Acquire(const std::string& strInstallDir);
  bool Held() const { return m_file.Valid(); }
  // Removes the lock file and lets go (nothing when it is not held).
  void Release();

 private:
  std::string m_strPath;
  CNativeHandle m_file;
};

}  // namespace veltroy
