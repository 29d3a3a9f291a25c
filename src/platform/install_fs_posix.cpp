/*
 * Walks, writes, reads and deletes below the install directory through directory descriptors, one
 * segment at a time, so that a symbolic link below the root is never followed. Each name is first
 * matched to its on-disk spelling and then opened relative to its parent's descriptor. Writes go
 * through a batch that remembers open directories and their names and stages the data in m_batch
 * until Commit. Callers of these steps read errno right after a failure to tell a refusal from an
 * error, so no other system call may come in between.
 */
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

// O_NOFOLLOW guards just the last component of a path, which is enough because openat is given one
// segment at a time.
constexpr int kDirFlags = O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW;

int Fd(const CNativeHandle& h) { return static_cast<int>(h.Get()); }

CDirHandle OpenDirAt(int parent, const std::string& name) {
  return CDirHandle(::openat(parent, name.c_str(), kDirFlags));
}

std::vector<std::string> ListNames(int dir) {
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so a duplicate is used and the
  // caller's handle stays open. The duplicate shares its read position with the original, hence
  // the rewind: without it a second listing would start where the first ended.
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

// A link to a directory yields false here, so DeleteTree unlinks the link itself and does not
// descend into its target.
bool IsRealDir(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The on-disk name of the entry of dir that is name in some case: the exact
// name when it exists, else the first that matches case-blind; name itself
// when none does.
std::string RealNameAt(int dir, const std::string& name) {
  struct stat st {};
  // The exact name costs one stat; the directory is listed only when that fails. A dangling link
  // counts as present too, since it is not followed.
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
    // EEXIST means that someone else made the entry since the first open. The second open applies
    // kDirFlags again, so a link that appeared there is still refused.
    if (::mkdirat(cur, real.c_str(), 0755) == 0 || errno == EEXIST) next = OpenDirAt(cur, real);
  }
  return next;
}

void DeleteTree(int parent, const std::string& name, int depth) {
  if (depth > 256) return;
  CDirHandle dir = OpenDirAt(parent, name);
  if (!dir.Valid()) return;
  // The names are collected before anything is removed, so the deletions do not disturb a running
  // readdir. Failed removals are ignored, and a directory that still has entries stays, along with
  // its parents.
  for (const auto& n : ListNames(Fd(dir))) {
    if (IsRealDir(Fd(dir), n))
      DeleteTree(Fd(dir), n, depth + 1);
    else
      ::unlinkat(Fd(dir), n.c_str(), 0);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

namespace installfs {

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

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

// The path must not be empty, which Add checks first. strName receives the exact name if it is on
// disk, else the spelling listed or staged earlier: after Data.txt is staged, DATA.TXT in the same
// batch becomes Data.txt, provided DATA.TXT itself is not on disk.
CInstallBatch::Dir* CInstallBatch::TargetOf(const RelPath& path, std::string& strName) {
  Dir* d = OpenDir(RelPath(path.begin(), path.end() - 1));
  if (d == nullptr) return nullptr;
  // One listing per directory and batch finds names in other cases; what
  // this batch stages counts as there.
  if (!d->bListed) {
    for (auto& n : ListNames(Fd(d->h))) d->names.emplace(FoldCase(n), n);
    d->bListed = true;
  }
  auto it = d->names.find(FoldCase(path.back()));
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
  // Both codes are tested because a link opened with O_DIRECTORY and O_NOFOLLOW may be reported as
  // either one.
  if (d == nullptr) return (errno == ELOOP || errno == ENOTDIR) ? WriteResult::kRefused : WriteResult::kFailed;
  if (!m_batch.Add(d->h, name, pData, nLength)) return WriteResult::kFailed;
  d->names.emplace(FoldCase(path.back()), name);
  return WriteResult::kOk;
}

void DeleteTreeBelow(const std::string& strInstallDir, const RelPath& dir) {
  // An empty path would mean the install directory itself, which must not be deleted.
  if (dir.empty()) return;
  CDirHandle parent = OpenBelow(strInstallDir, RelPath(dir.begin(), dir.end() - 1), false);
  if (!parent.Valid()) return;
  const std::string real = RealNameAt(Fd(parent), dir.back());
  if (IsRealDir(Fd(parent), real)) DeleteTree(Fd(parent), real, 0);
}

bool ReadFileIn(const CDirHandle& dir, const std::string& strName,
                const std::function<bool(const uint8_t*, size_t)>& sink) {
  if (!dir.Valid()) return false;
  CNativeHandle fd(::openat(Fd(dir), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat st {};
  // The check is made on the open descriptor, so it holds for the very file that is read.
  if (::fstat(Fd(fd), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    const ssize_t r = ::read(Fd(fd), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    // The sink may already have received pieces when false is returned, so its data counts only
    // after true. An empty file returns true without a call to the sink.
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
