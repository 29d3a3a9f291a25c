// The one writer that replaces files: readers and a power cut both see the
// old contents or the new contents, whole, never a mix or a truncated file.
//
// Durability, step by step:
//  1. the new data goes to a temporary name in the target's directory;
//  2. the data is flushed to the device (fdatasync) before anything is
//     renamed: a rename that reaches the disk before the data would leave an
//     empty or partial file after a power cut;
//  3. the temporary file is renamed over the target in one step (a link at
//     the target is replaced, never followed);
//  4. after the renames each directory is flushed once, so the new names
//     are on the device when Commit returns.
// A power cut before step 4 leaves the old file (or none, for a new one);
// after it, the new file. A directory created on the way is as durable as
// its parent's entries, which the next flush of that parent writes.
//
// Flushing is what costs. A batch hands each written file to flushing
// threads at once, so the device writes while the caller writes the next
// file, flushes that run together share the journal's commits, and each
// directory is flushed once at Commit instead of once per file.
//
// Temporary names are ".veltroy-tmp-<process id>-<n>". A killed installer
// leaves them behind; the next run removes the ones whose process has gone,
// the first time it writes into that directory. Nothing else is touched, so
// a user's "foo.part" or "foo.tmp" stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/native_handle.h"

namespace veltroy {

class CThreads;

enum class FileAccess {
  kDefault,     // a new file readable by all, writable by its owner; a replaced file keeps its permissions
  kPrivate,     // readable and writable by the owner only
  kExecutable,  // as kDefault for a new file, executable by all who may read it
};

class CReplaceBatch {
 public:
  // pThreads: where the files are flushed (null: the default owner).
  explicit CReplaceBatch(CThreads* pThreads = nullptr);
  // Entries not committed are dropped: their temporary files are removed.
  ~CReplaceBatch();
  CReplaceBatch(const CReplaceBatch&) = delete;
  CReplaceBatch& operator=(const CReplaceBatch&) = delete;

  // Writes nSize bytes under a temporary name in dir, to replace the entry
  // strName of dir at Commit, and starts flushing it. The caller's buffer is
  // not kept. May wait while many earlier files are still being flushed. false (errno
  // kept, nothing left behind) when the file could not be created or
  // written, or a directory stands at strName.
  bool Add(const CDirHandle& dir, const std::string& strName, const void* pData, size_t nSize,
           FileAccess access = FileAccess::kDefault);

  // Flushes every added file, renames each over its target in the order
  // added, flushes each directory. One system error number per added entry
  // (0: replaced); a failed entry leaves its target as it was. The batch is
  // empty afterwards and can be used again.
  std::vector<int> Commit();

  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_p;
};

// A batch of one, in an absolute directory path: strPath's directory must
// exist. false (errno kept, the old file untouched) when any step failed.
bool WriteFileAtomically(const std::string& strPath, const void* pData, size_t nSize,
                         FileAccess access = FileAccess::kDefault);

// Whether strName is a temporary name of this writer.
bool IsWriterTemporaryName(const std::string& strName);

}  // namespace veltroy
