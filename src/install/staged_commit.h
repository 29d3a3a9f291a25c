// Staged files (in the install directory's staging area, on the same
// volume) put in place all together: either every one replaces its target,
// or none does and the installation is exactly as it was. Written once, over
// the directory operations of platform/dir_ops.h. The protocol, in the
// staging area:
//  1. every entry's directory is found (case-blind, made when missing) and
//     its name on disk; an entry that cannot be written where it belongs (a
//     link, a file or a name the system reads otherwise on its way) refuses
//     the whole release here, before anything is replaced;
//  2. the staged files are flushed, then a journal lists each entry (staged
//     name, backup name, target path) and is flushed;
//  3. for each entry in turn, an existing target is hard-linked to its
//     backup in the staging area (the old copy stays where it is, readers
//     see it until it is replaced), then the staged file is renamed over
//     the target;
//  4. the target directories are flushed, the journal is marked done, and
//     only then are the backups and the journal removed.
// A failure in steps 2 to 4 (a flush included) undoes what was done, in
// reverse: each new file goes back to its staged name, each backup back
// over its target (a target that was new is removed). A kill at any point
// is settled by RecoverStagedCommit at the next run: without the done mark
// it undoes, with it it finishes. Directories made for new files stay
// (empty) after an undo. Flushes are made only when writes are durable
// (platform/durability.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/dir_ops.h"
#include "platform/native_handle.h"
#include "platform/rel_path.h"

namespace veltroy {

class CThreads;

struct StagedEntry {
  RelPath path;           // below the install directory; the last segment is the file name
  std::string strStaged;  // the staged file's name in the staging area
};

// Why an entry cannot be written where it belongs.
enum class RefusalReason {
  kLeavesInstallDir,  // its path would leave the install directory
  kLinkOnTheWay,      // a symbolic link or junction stands on its way
  kFileOnTheWay,      // a file stands where one of its directories belongs
  kBadName,           // a segment the system would read as something else
};
struct EntryRefusal {
  size_t nEntry = 0;
  RefusalReason reason = RefusalReason::kLinkOnTheWay;
};

struct StagedCommit {
  bool bOk = false;
  size_t nFailed = 0;  // on failure: the entry that failed
  int nError = 0;      // and the system's error number
  // Set when the release was refused (step 1): nothing was replaced, and a
  // retry cannot help.
  std::optional<EntryRefusal> refusal;
};

// pThreads: where the flushes run (null: the default owner, threads.h).
StagedCommit CommitStagedFiles(const std::string& strInstallDir, const CDirHandle& staging,
                               const std::vector<StagedEntry>& entries, CThreads* pThreads = nullptr);
StagedCommit CommitStagedFilesWith(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging,
                                   const std::vector<StagedEntry>& entries);

// Settles a commit that a killed run left in the staging area (see above).
void RecoverStagedCommit(const std::string& strInstallDir, const CDirHandle& staging);
void RecoverStagedCommitWith(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging);

// Why the path of an entry below the install directory cannot be written
// there as things stand (nothing is created): a link, a file or a bad name
// on its way. nullopt when it can (missing directories would be made).
std::optional<RefusalReason> CheckPlacement(IDirOps& ops, const std::string& strInstallDir, const RelPath& path);

// The reason in words, for a box and the run log.
const char* RefusalText(RefusalReason reason);

}  // namespace veltroy
