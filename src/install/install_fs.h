// File-system work below the install directory that never leaves it: every
// directory on the way is opened without following symbolic links, files are
// written under a temporary name and renamed into place, and the clean-up
// deletes by the real on-disk names without following links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "install/record_path.h"

namespace veltroy {

// A directory descriptor that closes itself.
class CDirFd {
 public:
  CDirFd() = default;
  explicit CDirFd(int fd) : m_fd(fd) {}
  ~CDirFd();
  CDirFd(CDirFd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
  CDirFd& operator=(CDirFd&& o) noexcept;
  CDirFd(const CDirFd&) = delete;
  CDirFd& operator=(const CDirFd&) = delete;
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

enum class WriteResult {
  kOk,
  kRefused,  // a symbolic link or a non-directory on the way: nothing written
  kFailed,   // the file could not be created, written or renamed (errno kept)
};

// Opens the directory dir below strInstallDir, creating the missing ones
// when bCreate. Invalid on failure (errno set; ELOOP or ENOTDIR when a link
// or a file is on the way).
CDirFd OpenBelow(const std::string& strInstallDir, const RelPath& dir, bool bCreate);

// Writes a whole file at path (its last segment is the file name): to a
// temporary name in the same directory first, then renamed over the target,
// so a reader never sees a half-written file. Creates missing directories.
WriteResult WriteFileBelow(const std::string& strInstallDir, const RelPath& path, const uint8_t* pData, size_t nLength);

// The same for a file directly in an absolute directory path (no checks on
// the way: the caller chose that directory).
bool WriteFileAtomic(const std::string& strPath, const uint8_t* pData, size_t nLength);

// Whether the directory is empty or missing; false when it cannot be read.
bool DirectoryIsEmpty(const std::string& strDir);
// lstat: something (not a directory) exists at the path.
bool EntryExists(const std::string& strPath);

// Deletes everything below the managed directory whose path relative to the
// install directory, lower-cased, is not in keptLower; a sub-directory that
// holds no kept path at any depth goes with all its contents. The managed
// directory is found case-blind (an exact match first). Failures are ignored.
void PruneManagedDir(const std::string& strInstallDir, const RelPath& managed, const std::set<std::string>& keptLower);

// Removes the directory dir below the install directory with everything in
// it, without following links (never the install directory itself).
void DeleteTreeBelow(const std::string& strInstallDir, const RelPath& dir);

}  // namespace veltroy
