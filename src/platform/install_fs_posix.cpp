#include "platform/install_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/durability.h"
#include "platform/install_fs_os.h"
#include "platform/threads.h"

namespace veltroy {

namespace {

constexpr int kDirFlags = O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW;

int Fd(const CNativeHandle& h) { return static_cast<int>(h.Get()); }

CDirHandle OpenDirAt(int parent, const std::string& name) {
  return CDirHandle(::openat(parent, name.c_str(), kDirFlags));
}

std::vector<std::string> ListNames(int dir) {
  std::vector<std::string> names;
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

bool IsRealDir(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The on-disk name of the entry of dir that is name in some case: the exact
// name when it exists, else the first that matches case-blind; name itself
// when none does.
std::string RealNameAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  for (const auto& n : ListNames(dir))
    if (SameNameNoCase(n, name)) return n;
  return name;
}

// The child directory seg of cur in whatever case it exists, created as
// given when missing and bCreate. Invalid (errno set) otherwise.
CDirHandle OpenSegmentAt(int cur, const std::string& seg, bool bCreate) {
  const std::string real = RealNameAt(cur, seg);
  CDirHandle next = OpenDirAt(cur, real);
  if (!next.Valid() && errno == ENOENT && bCreate) {
    if (::mkdirat(cur, real.c_str(), 0755) == 0 || errno == EEXIST) next = OpenDirAt(cur, real);
  }
  return next;
}

void DeleteTree(int parent, const std::string& name, int depth) {
  if (depth > 256) return;
  CDirHandle dir = OpenDirAt(parent, name);
  if (!dir.Valid()) return;
  for (const auto& n : ListNames(Fd(dir))) {
    if (IsRealDir(Fd(dir), n))
      DeleteTree(Fd(dir), n, depth + 1);
    else
      ::unlinkat(Fd(dir), n.c_str(), 0);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

void PruneDirectory(int dir, const std::string& prefixLower, const std::set<std::string>& kept, int depth) {
  if (depth > 256) return;
  for (const auto& n : ListNames(dir)) {
    const std::string full = prefixLower + LowerAscii(n);
    if (IsRealDir(dir, n)) {
      const std::string sub = full + "/";
      auto it = kept.lower_bound(sub);
      if (it != kept.end() && it->compare(0, sub.size(), sub) == 0) {
        CDirHandle child = OpenDirAt(dir, n);
        if (child.Valid()) PruneDirectory(Fd(child), sub, kept, depth + 1);
      } else {
        DeleteTree(dir, n, depth + 1);
      }
    } else if (kept.count(full) == 0) {
      // Files, and symbolic links themselves (never what they point to).
      ::unlinkat(dir, n.c_str(), 0);
    }
  }
}

}  // namespace

namespace installfs {

CDirHandle OpenRoot(const std::string& strInstallDir) {
  return CDirHandle(::open(strInstallDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
}
CDirHandle OpenChild(const CDirHandle& dir, const std::string& name) { return OpenDirAt(Fd(dir), name); }
std::string RealName(const CDirHandle& dir, const std::string& name) { return RealNameAt(Fd(dir), name); }
CDirHandle OpenSegment(const CDirHandle& cur, const std::string& seg, bool bCreate) {
  return OpenSegmentAt(Fd(cur), seg, bCreate);
}
std::vector<std::string> ListNames(const CDirHandle& dir) { return veltroy::ListNames(Fd(dir)); }

}  // namespace installfs

using installfs::OpenRoot;

CInstallBatch::Dir* CInstallBatch::TargetOf(const RelPath& path, std::string& strName) {
  Dir* d = OpenDir(RelPath(path.begin(), path.end() - 1));
  if (d == nullptr) return nullptr;
  // One listing per directory and batch finds names in other cases; what
  // this batch stages counts as there.
  if (!d->bListed) {
    for (auto& n : ListNames(Fd(d->h))) d->names.emplace(LowerAscii(n), n);
    d->bListed = true;
  }
  auto it = d->names.find(LowerAscii(path.back()));
  strName = path.back();
  if (it != d->names.end()) {
    struct stat st {};
    // Exact first, as a lookup on disk would.
    if (::fstatat(Fd(d->h), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) strName = it->second;
  }
  return d;
}

WriteResult CInstallBatch::Add(const RelPath& path, const uint8_t* pData, size_t nLength) {
  if (path.empty()) return WriteResult::kRefused;
  std::string name;
  Dir* d = TargetOf(path, name);
  if (d == nullptr) return (errno == ELOOP || errno == ENOTDIR) ? WriteResult::kRefused : WriteResult::kFailed;
  if (!m_batch.Add(d->h, name, pData, nLength)) return WriteResult::kFailed;
  d->names.emplace(LowerAscii(path.back()), name);
  return WriteResult::kOk;
}

void PruneManagedDir(const std::string& strInstallDir, const RelPath& managed, const std::set<std::string>& keptLower) {
  CDirHandle cur = OpenRoot(strInstallDir);
  std::string prefix;
  for (const auto& seg : managed) {
    if (!cur.Valid()) return;
    const std::string real = RealNameAt(Fd(cur), seg);
    if (!IsRealDir(Fd(cur), real)) return;
    cur = OpenDirAt(Fd(cur), real);
    prefix += LowerAscii(real) + "/";
  }
  if (cur.Valid()) PruneDirectory(Fd(cur), prefix, keptLower, 0);
}

void DeleteTreeBelow(const std::string& strInstallDir, const RelPath& dir) {
  if (dir.empty()) return;
  CDirHandle parent = OpenBelow(strInstallDir, RelPath(dir.begin(), dir.end() - 1), false);
  if (!parent.Valid()) return;
  const std::string real = RealNameAt(Fd(parent), dir.back());
  if (IsRealDir(Fd(parent), real)) DeleteTree(Fd(parent), real, 0);
}

// ---- staged commit ---------------------------------------------------------

namespace {

constexpr char kJournal[] = "journal";
constexpr char kJournalDone[] = "journal.done";
constexpr char kJournalPart[] = "journal.part";

struct JournalLine {
  std::string strStaged, strBackup;  // backup empty: the target was new
  RelPath path;
};

std::string JoinPath(const RelPath& path) {
  std::string s;
  for (size_t i = 0; i < path.size(); ++i) s += (i ? "/" : "") + path[i];
  return s;
}

RelPath SplitPath(const std::string& s) {
  RelPath path;
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      path.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return path;
}

// Flushes a directory's entries, when this process's writes are durable.
void SyncIfDurable(int dir) {
  if (DurableWrites()) ::fsync(dir);
}

bool WriteJournal(int staging, const std::vector<JournalLine>& lines) {
  std::string text;
  for (const JournalLine& l : lines) text += l.strStaged + "\t" + l.strBackup + "\t" + JoinPath(l.path) + "\n";
  CNativeHandle fd(::openat(staging, kJournalPart, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(Fd(fd), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  const bool bDurable = DurableWrites();
  if (bDurable && ::fdatasync(Fd(fd)) != 0) return false;
  if (::renameat(staging, kJournalPart, staging, kJournal) != 0) return false;
  return !bDurable || ::fsync(staging) == 0;
}

bool ReadJournal(int staging, const char* name, std::vector<JournalLine>& lines) {
  CNativeHandle fd(::openat(staging, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return false;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(Fd(fd), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    if (end == std::string::npos) break;  // a torn last line was never acted on
    const std::string line = text.substr(from, end - from);
    from = end + 1;
    const size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    JournalLine l{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), SplitPath(line.substr(t2 + 1))};
    // Names from the journal stay inside the staging area and the install directory.
    bool bSafe = !l.strStaged.empty() && l.strStaged.find('/') == std::string::npos &&
                 l.strBackup.find('/') == std::string::npos && !l.path.empty();
    for (const auto& seg : l.path) bSafe = bSafe && !seg.empty() && seg != "." && seg != "..";
    if (bSafe) lines.push_back(std::move(l));
  }
  return true;
}

// fdatasync of every staged file, on up to 16 threads; the first error.
constexpr size_t kSyncVolumeFiles = 512;
// The target directories of a commit are flushed by one syncfs from this
// many on (each fsync of a directory costs a journal commit of its own).
constexpr size_t kSyncVolumeDirs = 64;
int FlushStaged(int staging, const std::vector<JournalLine>& lines, CThreads& threads) {
  if (!DurableWrites()) return 0;
#ifdef __linux__
  // Many files: one flush of the volume costs less than one per file (each
  // of which commits the file system's journal on its own). It reports the
  // write errors that happened since the area was opened.
  if (lines.size() >= kSyncVolumeFiles && ::syncfs(staging) == 0) return 0;
#endif
  std::atomic<size_t> next{0};
  std::atomic<int> error{0};
  auto work = [&] {
    for (size_t i; (i = next++) < lines.size();) {
      CNativeHandle f(::openat(staging, lines[i].strStaged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      // A missing file fails its rename below, where the entry is named.
      if (!f.Valid() && errno == ENOENT) continue;
      if (!f.Valid() || ::fdatasync(Fd(f)) != 0) {
        int expected = 0;
        error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
      }
    }
  };
  std::vector<CThread> pool;
  const size_t nThreads = std::min<size_t>(16, lines.size() / 4 + 1);
  for (size_t t = 1; t < nThreads; ++t) {
    CThread thread = threads.Start(work);
    if (!thread) break;  // fewer threads
    pool.push_back(std::move(thread));
  }
  work();
  pool.clear();  // joins them
  return error.load();
}

bool Exists(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Undoes one entry: the new file back to its staged name (when it was
// moved), the old one back over the target.
void Undo(int staging, int dir, const JournalLine& l, const std::string& strName) {
  if (!Exists(staging, l.strStaged)) ::renameat(dir, strName.c_str(), staging, l.strStaged.c_str());
  if (!l.strBackup.empty() && Exists(staging, l.strBackup))
    ::renameat(staging, l.strBackup.c_str(), dir, strName.c_str());
}

void RemoveBackupsAndJournal(int staging, const std::vector<JournalLine>& lines, const char* journal) {
  for (const JournalLine& l : lines)
    if (!l.strBackup.empty()) ::unlinkat(staging, l.strBackup.c_str(), 0);
  ::unlinkat(staging, journal, 0);
  SyncIfDurable(staging);
}

// The directories of a commit's targets, each opened once while it is in
// use and listed once for names in other cases. A release may have more
// directories than a process may have files open: past kMaxOpen the oldest
// goes, and is opened again when it is needed again; its listing stays, so
// that a directory of thousands of new ones is listed once, not once for
// each. Directories are known by their lower-cased path: two spellings of
// one directory are one.
class CTargetDirs {
 public:
  explicit CTargetDirs(const std::string& strInstallDir) : m_strInstallDir(strInstallDir) {}

  // The directory parent below the install directory (created when
  // bCreate); -1 with errno set when it cannot be had.
  int Get(const RelPath& parent, bool bCreate) {
    const std::string key = Key(parent, parent.size());
    auto it = m_open.find(key);
    if (it != m_open.end()) return Fd(it->second);
    CDirHandle h = Walk(parent, bCreate);
    if (!h.Valid()) return -1;
    if (m_order.size() >= kMaxOpen) {
      m_open.erase(m_order.front());
      m_order.pop_front();
    }
    m_order.push_back(key);
    return Fd(m_open.emplace(key, std::move(h)).first->second);
  }
  // The on-disk name of name in the directory parent (already had by Get):
  // RealNameAt, with one listing per directory. bThere: an entry stands at
  // that name now (st says what it is).
  std::string RealName(const RelPath& parent, const std::string& name, struct stat& st, bool& bThere) {
    const std::string key = Key(parent, parent.size());
    const int fd = Fd(m_open.at(key));
    bThere = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (bThere) return name;
    Names& names = Listing(key, fd);
    auto found = names.find(LowerAscii(name));
    if (found != names.end()) {
      // On disk in another case, or put there by this commit (not yet).
      bThere = ::fstatat(fd, found->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      return found->second;
    }
    names.emplace(LowerAscii(name), name);  // what this commit puts there counts as there
    return name;
  }

 private:
  static constexpr size_t kMaxOpen = 64;
  using Names = std::unordered_map<std::string, std::string>;  // lower-cased → on disk

  static std::string Key(const RelPath& path, size_t n) {
    std::string key;
    for (size_t i = 0; i < n; ++i) key += (i ? "/" : "") + LowerAscii(path[i]);
    return key;
  }
  Names& Listing(const std::string& key, int fd) {
    auto it = m_names.find(key);
    if (it != m_names.end()) return it->second;
    Names names;
    for (auto& n : ListNames(fd)) names.emplace(LowerAscii(n), std::move(n));
    return m_names.emplace(key, std::move(names)).first->second;
  }
  // OpenBelow: segment by segment from the install directory, never
  // through a link, each found in whatever case it exists, created as given
  // when missing and bCreate; a parent's listing taken once for all of its
  // children.
  CDirHandle Walk(const RelPath& dir, bool bCreate) {
    CDirHandle cur = OpenRoot(m_strInstallDir);
    for (size_t i = 0; i < dir.size() && cur.Valid(); ++i) {
      const std::string& seg = dir[i];
      std::string real = seg;
      struct stat st {};
      if (::fstatat(Fd(cur), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Names& names = Listing(Key(dir, i), Fd(cur));
        if (auto found = names.find(LowerAscii(seg)); found != names.end()) real = found->second;
      }
      CDirHandle next = OpenDirAt(Fd(cur), real);
      if (!next.Valid() && errno == ENOENT && bCreate &&
          (::mkdirat(Fd(cur), real.c_str(), 0755) == 0 || errno == EEXIST)) {
        next = OpenDirAt(Fd(cur), real);
        if (next.Valid()) Listing(Key(dir, i), Fd(cur)).emplace(LowerAscii(real), real);
      }
      if (!next.Valid()) {
        const int saved = errno;
        cur = CDirHandle();
        errno = saved;
        return cur;
      }
      cur = std::move(next);
    }
    return cur;
  }

  std::string m_strInstallDir;
  std::map<std::string, CDirHandle> m_open;
  std::deque<std::string> m_order;
  std::unordered_map<std::string, Names> m_names;  // by lower-cased path, kept for the whole commit
};

}  // namespace

StagedCommit CommitStagedFiles(const std::string& strInstallDir, const CDirHandle& staging,
                               const std::vector<StagedEntry>& entries, CThreads* pThreads) {
  StagedCommit result;
  const int sfd = Fd(staging);
  struct Target {
    size_t nEntry;
    RelPath parent;
    std::string strName;
  };
  std::vector<Target> targets;
  std::vector<JournalLine> lines;
  CTargetDirs dirs(strInstallDir);
  std::vector<const RelPath*> synced;  // each directory once (entries come grouped by directory)
  for (size_t i = 0; i < entries.size(); ++i) {
    const StagedEntry& e = entries[i];
    if (e.path.empty()) continue;
    RelPath parent(e.path.begin(), e.path.end() - 1);
    const int dir = dirs.Get(parent, true);
    if (dir < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        result.refused.push_back(i);
        continue;
      }
      result.nFailed = i;
      result.nError = errno;
      return result;
    }
    struct stat old {};
    bool bOld = false;
    const std::string name = dirs.RealName(parent, e.path.back(), old, bOld);
    if (bOld && S_ISDIR(old.st_mode)) {
      result.nFailed = i;
      result.nError = EISDIR;
      return result;
    }
    // A replaced file keeps its permissions (an executable stays executable).
    if (bOld && S_ISREG(old.st_mode)) {
      CNativeHandle f(::openat(sfd, e.strStaged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (f.Valid()) ::fchmod(Fd(f), old.st_mode & 07777);
    }
    RelPath real(e.path.begin(), e.path.end() - 1);
    real.push_back(name);
    lines.push_back({e.strStaged, bOld ? "old-" + std::to_string(lines.size()) : std::string(), std::move(real)});
    targets.push_back({i, std::move(parent), name});
  }
  for (const Target& t : targets)
    if (synced.empty() || *synced.back() != t.parent) synced.push_back(&t.parent);
  auto syncDirs = [&] {
    if (!DurableWrites()) return;
#ifdef __linux__
    // Many directories: one flush of the volume, as for the staged files.
    if (synced.size() >= kSyncVolumeDirs && ::syncfs(sfd) == 0) return;
#endif
    for (const RelPath* p : synced)
      if (const int dir = dirs.Get(*p, false); dir >= 0) ::fsync(dir);
  };
  if (const int nFlush = FlushStaged(sfd, lines, ThreadsOr(pThreads)); nFlush != 0) {
    result.nFailed = 0;
    result.nError = nFlush;
    return result;
  }
  if (!WriteJournal(sfd, lines)) {
    result.nFailed = 0;
    result.nError = errno;
    ::unlinkat(sfd, kJournalPart, 0);
    return result;
  }
  size_t done = 0;
  for (; done < targets.size(); ++done) {
    const Target& t = targets[done];
    const JournalLine& l = lines[done];
    const int dfd = dirs.Get(t.parent, false);
    bool bOk = dfd >= 0;
    bOk = bOk && (l.strBackup.empty() || ::linkat(dfd, t.strName.c_str(), sfd, l.strBackup.c_str(), 0) == 0);
    bOk = bOk && ::renameat(sfd, l.strStaged.c_str(), dfd, t.strName.c_str()) == 0;
    if (!bOk) {
      result.nFailed = t.nEntry;
      result.nError = errno;
      break;
    }
  }
  if (done < targets.size()) {
    // Undone in reverse, the failed entry first (its backup link may exist).
    for (size_t k = done + 1; k-- > 0;) {
      if (const int dir = dirs.Get(targets[k].parent, false); dir >= 0) Undo(sfd, dir, lines[k], targets[k].strName);
    }
    for (const JournalLine& l : lines)
      if (!l.strBackup.empty()) ::unlinkat(sfd, l.strBackup.c_str(), 0);
    ::unlinkat(sfd, kJournal, 0);
    syncDirs();
    SyncIfDurable(sfd);
    return result;
  }
  syncDirs();
  // Every new file is in place: from here on a kill finishes, never undoes.
  if (::renameat(sfd, kJournal, sfd, kJournalDone) == 0) SyncIfDurable(sfd);
  RemoveBackupsAndJournal(sfd, lines, kJournalDone);
  result.bOk = true;
  return result;
}

void RecoverStagedCommit(const std::string& strInstallDir, const CDirHandle& staging) {
  const int sfd = Fd(staging);
  std::vector<JournalLine> lines;
  if (ReadJournal(sfd, kJournalDone, lines)) {
    RemoveBackupsAndJournal(sfd, lines, kJournalDone);
    return;
  }
  if (!ReadJournal(sfd, kJournal, lines)) {
    ::unlinkat(sfd, kJournalPart, 0);
    return;
  }
  for (size_t k = lines.size(); k-- > 0;) {
    const JournalLine& l = lines[k];
    CDirHandle dir = OpenBelow(strInstallDir, RelPath(l.path.begin(), l.path.end() - 1), false);
    if (!dir.Valid()) continue;
    // Entries not reached yet still have their staged file, and no backup
    // unless the kill came between the link and the rename.
    if (Exists(sfd, l.strStaged)) {
      if (!l.strBackup.empty()) ::unlinkat(sfd, l.strBackup.c_str(), 0);
      continue;
    }
    Undo(sfd, Fd(dir), l, l.path.back());
    ::fsync(Fd(dir));
  }
  ::unlinkat(sfd, kJournal, 0);
  ::fsync(sfd);
}

bool ReadFileIn(const CDirHandle& dir, const std::string& strName,
                const std::function<bool(const uint8_t*, size_t)>& sink) {
  if (!dir.Valid()) return false;
  CNativeHandle fd(::openat(Fd(dir), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat st {};
  if (::fstat(Fd(fd), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    const ssize_t r = ::read(Fd(fd), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (!sink(buf.data(), static_cast<size_t>(r))) return false;
  }
}

bool ReadFileBelow(const std::string& strInstallDir, const RelPath& path,
                   const std::function<bool(const uint8_t*, size_t)>& sink) {
  if (path.empty()) return false;
  CDirHandle dir = OpenBelow(strInstallDir, RelPath(path.begin(), path.end() - 1), false);
  if (!dir.Valid()) return false;
  return ReadFileIn(dir, RealNameAt(Fd(dir), path.back()), sink);
}

}  // namespace veltroy
