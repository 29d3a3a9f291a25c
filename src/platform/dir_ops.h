// The directory operations that the staged commit (install/staged_commit.h)
// is made of, each system's own (dir_ops_posix.cpp, dir_ops_win32.cpp).
// Every name is one plain entry of an open directory; nothing follows a
// symbolic link, junction or other reparse point. A false result keeps the
// system's error in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/native_handle.h"
#include "platform/rel_path.h"

namespace veltroy {

class CThreads;

enum class EntryKind {
  kFile,
  kDir,
  kOther,  // a link, junction, device or anything else that is not entered
};
struct DirEntry {
  std::string strName;  // as on disk
  EntryKind kind = EntryKind::kFile;
  unsigned nMode = 0;    // a directory's permissions, where the system has them (0 elsewhere)
  bool bOurs = true;     // a directory this process's user owns (where the system has owners)
  uint64_t nFileId = 0;  // what the entry is on its volume (one file under two names: one id; 0 where unknown)
};

class IDirOps {
 public:
  virtual ~IDirOps() = default;
  // The install directory itself (it may be reached through a link).
  virtual CDirHandle OpenRoot(const std::string& strInstallDir) = 0;
  // The directory path below dir, segment by segment, each found in
  // whatever case it exists (created as given when missing and bCreate),
  // never through a link. Invalid on failure: ELOOP or ENOTDIR when a link
  // or a file stands on the way, EINVAL for a segment that is no plain name.
  virtual CDirHandle OpenBelow(const CDirHandle& dir, const RelPath& path, bool bCreate) = 0;
  // What dir holds, "." and ".." left out; false when it cannot be listed.
  virtual bool List(const CDirHandle& dir, std::vector<DirEntry>& entries) = 0;
  // Whether the system takes strName as a plain entry name (no separator,
  // no device, drive or stream name).
  virtual bool IsPlainName(const std::string& strName) = 0;
  // A second name for the file from: to (which must not exist).
  virtual bool Link(const CDirHandle& fromDir, const std::string& from, const CDirHandle& toDir,
                    const std::string& to) = 0;
  // Moves from to to in one step, replacing what stands there; a file it
  // replaces gives the moved file its permissions.
  virtual bool Rename(const CDirHandle& fromDir, const std::string& from, const CDirHandle& toDir,
                      const std::string& to) = 0;
  // Removes the file, link or empty directory name; true when it is gone.
  virtual bool Unlink(const CDirHandle& dir, const std::string& name) = 0;
  // Creates (or empties) the file name and writes text into it.
  virtual bool Create(const CDirHandle& dir, const std::string& name, const std::string& text) = 0;
  // Makes the directory name in dir with the permissions nMode (0: the
  // system's default); false when it cannot (EEXIST when something stands there).
  virtual bool MakeDir(const CDirHandle& dir, const std::string& name, unsigned nMode) = 0;
  // The directory that holds the install directory (found through links)
  // and the install directory's name in it, where the two can be exchanged
  // with a sibling: the same volume, the install directory this user's.
  // Invalid elsewhere (ENOSYS where the system has no exchange).
  virtual CDirHandle OpenParent(const std::string& strInstallDir, std::string& strName) = 0;
  // Exchanges the entries a and b of dir in one step; false where the
  // volume cannot (EINVAL), or the system has no such call (ENOSYS).
  virtual bool Exchange(const CDirHandle& dir, const std::string& a, const std::string& b) = 0;
  // Flushes the data of the files names of dir to the device. 0, or the
  // error of a file that could not be flushed with its index in nFailed. A
  // missing file is passed over.
  virtual int FlushFiles(const CDirHandle& dir, const std::vector<std::string>& names, size_t& nFailed) = 0;
  // Flushes the entries of dir (its names) to the device; 0 or the error.
  virtual int FlushDir(const CDirHandle& dir) = 0;
  // Flushes everything written on the volume of dir, where one call does
  // that for less than a flush of each directory; false where it cannot.
  virtual bool FlushVolume(const CDirHandle& dir) = 0;
};

// This system's directory operations; pThreads: where a flush of many
// files runs (null: the default owner of threads, threads.h).
IDirOps& SystemDirOps();
std::unique_ptr<IDirOps> SystemDirOpsWith(CThreads* pThreads);

}  // namespace veltroy
