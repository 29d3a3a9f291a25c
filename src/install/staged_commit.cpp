#include "install/staged_commit.h"

#include <cerrno>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "install/record_path.h"
#include "install/tree_swap.h"
#include "platform/durability.h"
#include "platform/install_fs.h"
#include "platform/ui_texts.h"

namespace veltroy {

namespace {

constexpr char kJournal[] = "journal";
constexpr char kJournalDone[] = "journal.done";
constexpr char kJournalPart[] = "journal.part";
// The target directories of a commit are flushed by one flush of the
// volume from this many on (each flush of a directory costs a journal
// commit of its own).
constexpr size_t kSyncVolumeDirs = 64;
// Directories held open at once: a release may have more of them than a
// process may have files open.
constexpr size_t kMaxOpenDirs = 64;
// A journal is read up to this size.
constexpr size_t kMaxJournalBytes = 64u << 20;

struct JournalLine {
  std::string strStaged, strBackup;  // backup empty: the target was new
  RelPath path;                      // as on disk
};

std::optional<RefusalReason> ReasonOf(int nErrno) {
  if (nErrno == ELOOP) return RefusalReason::kLinkOnTheWay;
  if (nErrno == ENOTDIR) return RefusalReason::kFileOnTheWay;
  if (nErrno == EINVAL) return RefusalReason::kBadName;
  return std::nullopt;
}

std::string Key(const RelPath& path, size_t n) {
  std::string key;
  for (size_t i = 0; i < n; ++i) key += (i ? "/" : "") + FoldCase(path[i]);
  return key;
}

// A directory's entries, listed once: found by the exact name first, as a
// lookup on disk would, else case-blind. What the commit puts there counts
// as there.
class CListing {
 public:
  void Add(const std::string& strName, EntryKind kind) {
    m_exact.emplace(strName, kind);
    m_lower.emplace(FoldCase(strName), strName);
  }
  // The name on disk of name (name itself when nothing matches); bThere and
  // kind say what stands there.
  std::string Find(const std::string& name, bool& bThere, EntryKind& kind) const {
    std::string real = name;
    if (m_exact.count(name) == 0) {
      auto it = m_lower.find(FoldCase(name));
      if (it != m_lower.end()) real = it->second;
    }
    auto e = m_exact.find(real);
    bThere = e != m_exact.end();
    kind = bThere ? e->second : EntryKind::kFile;
    return real;
  }

 private:
  std::unordered_map<std::string, EntryKind> m_exact;
  std::unordered_map<std::string, std::string> m_lower;  // lower-cased → the first on disk
};

// The directories of a commit's targets, each opened when it is used (a few
// at a time) and listed once; known by their lower-cased path, so that two
// spellings of one directory are one.
class CTargetDirs {
 public:
  CTargetDirs(IDirOps& ops, const std::string& strInstallDir) : m_ops(ops), m_strInstallDir(strInstallDir) {}

  // The directory parent below the install directory (made when missing and
  // bCreate); null with errno set when it cannot be had.
  const CDirHandle* Get(const RelPath& parent, bool bCreate) {
    if (!m_root.Valid()) m_root = m_ops.OpenRoot(m_strInstallDir);
    if (!m_root.Valid()) return nullptr;
    if (parent.empty()) return &m_root;
    const std::string key = Key(parent, parent.size());
    auto it = m_open.find(key);
    if (it != m_open.end()) return &it->second;
    // Segment by segment, each found in the listing of its parent.
    const CDirHandle* cur = &m_root;
    CDirHandle held;
    for (size_t i = 0; i < parent.size(); ++i) {
      bool bThere = false;
      EntryKind kind = EntryKind::kDir;
      CListing& listing = Listing(Key(parent, i), *cur);
      const std::string real = listing.Find(parent[i], bThere, kind);
      if (bThere && kind != EntryKind::kDir) {
        errno = kind == EntryKind::kOther ? ELOOP : ENOTDIR;
        return nullptr;
      }
      if (!bThere && !bCreate) {
        errno = ENOENT;
        return nullptr;
      }
      CDirHandle next = m_ops.OpenBelow(*cur, {real}, bCreate);
      if (!next.Valid()) return nullptr;
      if (!bThere) listing.Add(real, EntryKind::kDir);
      held = std::move(next);
      cur = &held;
    }
    if (m_order.size() >= kMaxOpenDirs) {
      m_open.erase(m_order.front());
      m_order.pop_front();
    }
    m_order.push_back(key);
    return &m_open.emplace(key, std::move(held)).first->second;
  }

  // The name on disk of name in parent (had by Get), what stands there, and
  // from now on the commit's own entry there.
  std::string Name(const RelPath& parent, const std::string& name, bool& bThere, EntryKind& kind) {
    CListing& listing = Listing(Key(parent, parent.size()), *Get(parent, false));
    const std::string real = listing.Find(name, bThere, kind);
    if (!bThere) listing.Add(real, EntryKind::kFile);
    return real;
  }

 private:
  CListing& Listing(const std::string& key, const CDirHandle& dir) {
    auto it = m_names.find(key);
    if (it != m_names.end()) return it->second;
    CListing listing;
    std::vector<DirEntry> entries;
    m_ops.List(dir, entries);
    for (const DirEntry& e : entries) listing.Add(e.strName, e.kind);
    return m_names.emplace(key, std::move(listing)).first->second;
  }

  IDirOps& m_ops;
  std::string m_strInstallDir;
  CDirHandle m_root;
  std::map<std::string, CDirHandle> m_open;
  std::deque<std::string> m_order;
  std::unordered_map<std::string, CListing> m_names;  // by lower-cased path, kept for the whole commit
};

std::string JournalText(const std::vector<JournalLine>& lines) {
  std::string text;
  for (const JournalLine& l : lines) text += l.strStaged + "\t" + l.strBackup + "\t" + JoinRelPath(l.path) + "\n";
  return text;
}

// Written under a temporary name, flushed, then given its name: a journal
// is whole or not there.
bool WriteJournal(IDirOps& ops, const CDirHandle& staging, const std::vector<JournalLine>& lines) {
  const bool bDurable = DurableWrites();
  size_t nFailed = 0;
  if (!ops.Create(staging, kJournalPart, JournalText(lines))) return false;
  if (bDurable) {
    if (const int e = ops.FlushFiles(staging, {kJournalPart}, nFailed); e != 0) {
      errno = e;
      return false;
    }
  }
  if (!ops.Rename(staging, kJournalPart, staging, kJournal)) return false;
  if (bDurable) {
    if (const int e = ops.FlushDir(staging); e != 0) {
      errno = e;
      return false;
    }
  }
  return true;
}

bool ReadJournal(IDirOps& ops, const CDirHandle& staging, const char* name, std::vector<JournalLine>& lines) {
  std::string text;
  if (!ReadFileIn(staging, name, [&](const uint8_t* p, size_t n) {
        if (text.size() + n > kMaxJournalBytes) return false;
        text.append(reinterpret_cast<const char*>(p), n);
        return true;
      }))
    return false;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) break;  // a torn last line was never acted on
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    const size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    JournalLine l{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), {}};
    const std::string path = line.substr(t2 + 1);
    for (size_t a = 0, b; a <= path.size(); a = b + 1) {
      b = path.find('/', a);
      if (b == std::string::npos) b = path.size();
      l.path.push_back(path.substr(a, b - a));
    }
    // Names from the journal stay inside the staging area and the install directory.
    bool bSafe = ops.IsPlainName(l.strStaged) && (l.strBackup.empty() || ops.IsPlainName(l.strBackup));
    for (const auto& seg : l.path) bSafe = bSafe && ops.IsPlainName(seg);
    if (bSafe) lines.push_back(std::move(l));
  }
  return true;
}

// What the staging area holds (kept up to date by the undo).
std::unordered_set<std::string> StagingNames(IDirOps& ops, const CDirHandle& staging) {
  std::vector<DirEntry> entries;
  ops.List(staging, entries);
  std::unordered_set<std::string> names;
  for (DirEntry& e : entries) names.insert(std::move(e.strName));
  return names;
}

// Undoes one entry: the new file back to its staged name (when it was
// moved), the old one back over the target.
void Undo(IDirOps& ops, const CDirHandle& staging, std::unordered_set<std::string>& there, const CDirHandle& dir,
          const JournalLine& l, const std::string& strName) {
  if (there.count(l.strStaged) == 0 && ops.Rename(dir, strName, staging, l.strStaged)) there.insert(l.strStaged);
  if (!l.strBackup.empty() && there.count(l.strBackup) != 0 && ops.Rename(staging, l.strBackup, dir, strName))
    there.erase(l.strBackup);
}

void RemoveBackupsAndJournal(IDirOps& ops, const CDirHandle& staging, const std::vector<JournalLine>& lines,
                             const char* journal) {
  for (const JournalLine& l : lines)
    if (!l.strBackup.empty()) ops.Unlink(staging, l.strBackup);
  ops.Unlink(staging, journal);
  if (DurableWrites()) ops.FlushDir(staging);
}

}  // namespace

const char* RefusalText(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::kLeavesInstallDir:
      return Text(UiText::kRefusalLeaves);
    case RefusalReason::kLinkOnTheWay:
      return Text(UiText::kRefusalLink);
    case RefusalReason::kFileOnTheWay:
      return Text(UiText::kRefusalFile);
    case RefusalReason::kBadName:
      break;
  }
  return Text(UiText::kRefusalName);
}

std::optional<RefusalReason> CheckPlacement(IDirOps& ops, const std::string& strInstallDir, const RelPath& path) {
  if (path.empty()) return RefusalReason::kLeavesInstallDir;
  for (const auto& seg : path)
    if (!ops.IsPlainName(seg)) return RefusalReason::kBadName;
  CTargetDirs dirs(ops, strInstallDir);
  errno = 0;
  if (dirs.Get(RelPath(path.begin(), path.end() - 1), false) != nullptr) return std::nullopt;
  // A missing directory is made when the file is written.
  return ReasonOf(errno);
}

StagedCommit CommitStagedFiles(const std::string& strInstallDir, const CDirHandle& staging,
                               const std::vector<StagedEntry>& entries, CThreads* pThreads) {
  const std::unique_ptr<IDirOps> pOps = SystemDirOpsWith(pThreads);
  return CommitStagedFilesWith(*pOps, strInstallDir, staging, entries);
}

StagedCommit CommitStagedFilesWith(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging,
                                   const std::vector<StagedEntry>& entries) {
  StagedCommit result;
  auto fail = [&result](size_t nEntry, int nError) {
    result.nFailed = nEntry;
    result.nError = nError != 0 ? nError : EIO;
    return result;
  };
  struct Target {
    size_t nEntry;
    RelPath parent;
    std::string strName;
  };
  std::vector<Target> targets;
  std::vector<JournalLine> lines;
  CTargetDirs dirs(ops, strInstallDir);

  // 1. Every entry's place, or the refusal of the release.
  for (size_t i = 0; i < entries.size(); ++i) {
    const StagedEntry& e = entries[i];
    if (e.path.empty()) {
      result.refusal = EntryRefusal{i, RefusalReason::kLeavesInstallDir};
      return result;
    }
    for (const auto& seg : e.path) {
      if (!ops.IsPlainName(seg)) {
        result.refusal = EntryRefusal{i, RefusalReason::kBadName};
        return result;
      }
    }
    RelPath parent(e.path.begin(), e.path.end() - 1);
    if (dirs.Get(parent, true) == nullptr) {
      const int nError = errno;
      if (auto reason = ReasonOf(nError)) {
        result.refusal = EntryRefusal{i, *reason};
        return result;
      }
      return fail(i, nError);
    }
    bool bOld = false;
    EntryKind kind = EntryKind::kFile;
    const std::string name = dirs.Name(parent, e.path.back(), bOld, kind);
    // A link at the file's own place is replaced by the rename, never
    // written through; a real directory there is a failure of this entry.
    if (bOld && kind == EntryKind::kDir) return fail(i, EISDIR);
    RelPath real(e.path.begin(), e.path.end() - 1);
    real.push_back(name);
    lines.push_back({e.strStaged, bOld ? "old-" + std::to_string(lines.size()) : std::string(), std::move(real)});
    targets.push_back({i, std::move(parent), name});
  }

  // 2. The staged files are on the device before the journal says to use them.
  if (DurableWrites()) {
    std::vector<std::string> staged;
    for (const JournalLine& l : lines) staged.push_back(l.strStaged);
    size_t nFlushFailed = 0;
    if (const int nError = ops.FlushFiles(staging, staged, nFlushFailed); nError != 0)
      return fail(targets[nFlushFailed].nEntry, nError);
  }
  // Where the volume allows, the new tree appears in one step.
  {
    std::vector<SwapTarget> swap;
    swap.reserve(lines.size());
    for (const JournalLine& l : lines) swap.push_back({l.path, l.strStaged});
    if (!swap.empty() && SwapInTree(ops, strInstallDir, staging, swap)) {
      // The staging area went with the old tree.
      result.bOk = true;
      return result;
    }
  }
  if (!WriteJournal(ops, staging, lines)) {
    const int nError = errno;
    ops.Unlink(staging, kJournalPart);
    return fail(targets.empty() ? 0 : targets.front().nEntry, nError);
  }

  // 3. Each entry in turn.
  size_t done = 0;
  int nError = 0;
  for (; done < targets.size(); ++done) {
    const Target& t = targets[done];
    const JournalLine& l = lines[done];
    const CDirHandle* dir = dirs.Get(t.parent, false);
    bool bOk = dir != nullptr;
    // The old copy stays where it is until the new one replaces it.
    bOk = bOk && (l.strBackup.empty() || ops.Link(*dir, t.strName, staging, l.strBackup));
    bOk = bOk && ops.Rename(staging, l.strStaged, *dir, t.strName);
    if (!bOk) {
      nError = errno;
      break;
    }
  }

  // 4. The new names on the device, then the done mark.
  if (done == targets.size() && DurableWrites()) {
    std::vector<const Target*> synced;  // each directory once (entries come grouped by directory)
    for (const Target& t : targets)
      if (synced.empty() || synced.back()->parent != t.parent) synced.push_back(&t);
    if (synced.size() < kSyncVolumeDirs || !ops.FlushVolume(staging)) {
      for (const Target* t : synced) {
        const CDirHandle* dir = dirs.Get(t->parent, false);
        const int e = dir != nullptr ? ops.FlushDir(*dir) : errno;
        if (e != 0) {
          // Undone whole, named by the first entry of that directory.
          nError = e;
          result.nFailed = t->nEntry;
          break;
        }
      }
    }
  }
  if (nError == 0 && done == targets.size()) {
    // Every new file is in place: from here on a kill finishes, never undoes.
    if (!ops.Rename(staging, kJournal, staging, kJournalDone)) {
      nError = errno;
    } else if (DurableWrites() && (nError = ops.FlushDir(staging)) != 0) {
      // Not surely on the device: no longer marked either, before the undo.
      ops.Rename(staging, kJournalDone, staging, kJournal);
    } else {
      RemoveBackupsAndJournal(ops, staging, lines, kJournalDone);
      result.bOk = true;
      return result;
    }
    result.nFailed = targets.empty() ? 0 : targets.front().nEntry;
  } else if (done < targets.size()) {
    result.nFailed = targets[done].nEntry;
  }

  // Undone in reverse. The failed entry's rename did not happen: its target
  // is as it was (a backup link made for it goes below).
  std::unordered_set<std::string> there = StagingNames(ops, staging);
  for (size_t k = done; k-- > 0;) {
    if (const CDirHandle* dir = dirs.Get(targets[k].parent, false))
      Undo(ops, staging, there, *dir, lines[k], targets[k].strName);
  }
  for (const JournalLine& l : lines)
    if (!l.strBackup.empty()) ops.Unlink(staging, l.strBackup);
  ops.Unlink(staging, kJournalDone);
  ops.Unlink(staging, kJournal);
  if (DurableWrites()) {
    for (const Target& t : targets)
      if (const CDirHandle* dir = dirs.Get(t.parent, false)) ops.FlushDir(*dir);
    ops.FlushDir(staging);
  }
  result.nError = nError != 0 ? nError : EIO;
  return result;
}

void RecoverStagedCommit(const std::string& strInstallDir, const CDirHandle& staging) {
  RecoverStagedCommitWith(SystemDirOps(), strInstallDir, staging);
}

void RecoverStagedCommitWith(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging) {
  SettleTreeSwap(ops, strInstallDir, staging);
  std::vector<JournalLine> lines;
  if (ReadJournal(ops, staging, kJournalDone, lines)) {
    RemoveBackupsAndJournal(ops, staging, lines, kJournalDone);
    return;
  }
  if (!ReadJournal(ops, staging, kJournal, lines)) {
    ops.Unlink(staging, kJournalPart);
    return;
  }
  std::unordered_set<std::string> there = StagingNames(ops, staging);
  CTargetDirs dirs(ops, strInstallDir);
  for (size_t k = lines.size(); k-- > 0;) {
    const JournalLine& l = lines[k];
    const CDirHandle* dir = dirs.Get(RelPath(l.path.begin(), l.path.end() - 1), false);
    if (dir == nullptr) continue;
    // Entries not reached yet still have their staged file, and no backup
    // unless the kill came between the link and the rename.
    if (there.count(l.strStaged) != 0) {
      if (!l.strBackup.empty()) ops.Unlink(staging, l.strBackup);
      continue;
    }
    Undo(ops, staging, there, *dir, l, l.path.back());
    if (DurableWrites()) ops.FlushDir(*dir);
  }
  ops.Unlink(staging, kJournal);
  if (DurableWrites()) ops.FlushDir(staging);
}

}  // namespace veltroy
