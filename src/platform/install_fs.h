// File-system work below the install directory that never leaves it: every
// directory on the way is opened without following symbolic links, files are
// replaced through the atomic writer (platform/atomic_file.h), and the
// clean-up deletes by the real on-disk names without following links.
//
// Names are case-preserving and case-blind, as on the file systems the
// product was made for: a segment that exists in any case (FoldCase)
// is used as it is on disk, a new one is created as given, and no two
// entries that differ only in case are ever made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/native_handle.h"
#include "platform/rel_path.h"

namespace veltroy {

class CThreads;

enum class WriteResult {
  kOk,
  kRefused,  // a symbolic link or a non-directory on the way: nothing written
  kFailed,   // the file could not be created, written or renamed (the system's error kept)
};

// Opens the directory dir below strInstallDir (which must exist), creating
// the missing ones when bCreate. Invalid on failure (the system's error
// kept; ELOOP or ENOTDIR when a link or a file is on the way).
CDirHandle OpenBelow(const std::string& strInstallDir, const RelPath& dir, bool bCreate);

// strInstallDir followed by path as it is spelled on disk: each segment that
// exists in some case in its own case, the rest as given.
std::string OnDiskPath(const std::string& strInstallDir, const RelPath& path);

// Files replaced below one install directory, flushed together at Commit
// (see CReplaceBatch for what that guarantees and costs).
class CInstallBatch {
 public:
  explicit CInstallBatch(std::string strInstallDir);

  // Stages the file at path (its last segment is the file name), creating
  // missing directories. kRefused and kFailed leave nothing behind.
  WriteResult Add(const RelPath& path, const uint8_t* pData, size_t nLength);
  // One result per Add that returned kOk, in order: kOk or kFailed.
  std::vector<WriteResult> Commit();

 private:
  struct Dir {
    CDirHandle h;
    bool bListed = false;
    std::map<std::string, std::string> names;  // lower-cased → on disk (and staged)
  };
  Dir* OpenDir(const RelPath& dir);
  // The directory of path, listed once, and the name path's file has there
  // (an existing entry's case). Null with errno kept.
  Dir* TargetOf(const RelPath& path, std::string& strName);

  std::string m_strInstallDir;
  std::map<std::string, Dir> m_dirs;  // by lower-cased relative path
  CReplaceBatch m_batch;
};

// The regular file at path below the install directory (found case-blind,
// no link followed) in pieces to sink; false when it is missing, not a
// regular file, unreadable, or sink said stop.
bool ReadFileBelow(const std::string& strInstallDir, const RelPath& path,
                   const std::function<bool(const uint8_t*, size_t)>& sink);
// The same for the file strName of an open directory.
bool ReadFileIn(const CDirHandle& dir, const std::string& strName,
                const std::function<bool(const uint8_t*, size_t)>& sink);

// A batch of one: written, then renamed over the target.
WriteResult WriteFileBelow(const std::string& strInstallDir, const RelPath& path, const uint8_t* pData, size_t nLength);

// Removes the directory dir below the install directory with everything in
// it, without following links (never the install directory itself).
void DeleteTreeBelow(const std::string& strInstallDir, const RelPath& dir);

}  // namespace veltroy
