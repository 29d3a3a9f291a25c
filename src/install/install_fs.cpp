/*
 * Writes, lists and deletes files under the install directory through directory descriptors. Paths
 * below it are walked one segment at a time and each segment is opened without following symbolic
 * links, so an operation stays in the tree it started in. Writes go to a temporary file that is
 * renamed over the target. Pruning compares lower-cased relative paths with the kept set and
 * removes what is not listed. Several callers read errno after a failure, so cleanup steps save
 * and restore it.
 */
#include "install/install_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace veltroy {

CDirFd::~CDirFd() {
  if (m_fd >= 0) ::close(m_fd);
}

CDirFd& CDirFd::operator=(CDirFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then drop it.
  if (this != &o) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = o.m_fd;
    o.m_fd = -1;
  }
  return *this;
}

namespace {

constexpr int kDirFlags = O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW;

CDirFd OpenDirAt(int parent, const std::string& name) { return CDirFd(::openat(parent, name.c_str(), kDirFlags)); }

// Pieces of this size keep the kernel's copy into the page cache within the
// processor's caches; one write of a whole large file is several times slower.
constexpr size_t kWritePiece = 256 * 1024;

// A write may take fewer bytes than asked, so the loop advances by what was taken. On failure
// errno is still that of the write.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, std::min(n, kWritePiece));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Temporary name in the target's directory, then rename over the target.
bool WriteInto(int dir, const std::string& name, const uint8_t* pData, size_t nLength) {
  // Looks at the entry itself: a symbolic link is replaced by the rename, and its target's
  // permissions are not copied.
  struct stat old {};
  bool hadOld = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (hadOld && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // The process id separates running processes and the counter separates threads and calls. A name
  // left over from an earlier process can still collide; O_EXCL detects that and the loop tries
  // the next number.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = ".veltroy-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // A replaced file keeps its permissions (an executable stays executable).
  if (hadOld && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  bool ok = WriteAll(fd, pData, nLength);
  int saved = errno;
  // Some file systems report a write error only at close, so a failed close must prevent the
  // rename.
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // Both names are in one directory, so the rename replaces the target in one step and a reader
  // opens either the old file or the complete new one.
  if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    errno = saved;
  }
  return ok;
}

std::vector<std::string> ListNames(int dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. The two share one read position, hence the rewind before reading.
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

// Contents go first because only an empty directory can be removed. If the depth limit stops the
// descent, that directory stays and so do those above it.
void DeleteTree(int parent, const std::string& name, int depth) {
  if (depth > 256) return;
  CDirFd dir = OpenDirAt(parent, name);
  if (!dir.Valid()) return;
  for (const auto& n : ListNames(dir.Get())) {
    if (IsRealDir(dir.Get(), n))
      DeleteTree(dir.Get(), n, depth + 1);
    else
      ::unlinkat(dir.Get(), n.c_str(), 0);
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// prefixLower is empty or ends in a slash, and kept must hold lower-cased paths with forward
// slashes, relative to the same root.
void PruneDirectory(int dir, const std::string& prefixLower, const std::set<std::string>& kept, int depth) {
  if (depth > 256) return;
  for (const auto& n : ListNames(dir)) {
    const std::string full = prefixLower + LowerAscii(n);
    if (IsRealDir(dir, n)) {
      const std::string sub = full + "/";
      // The set is sorted, so the first path not below sub tells whether anything kept lies in
      // this directory. For "plugins/a/" the set {"plugins/a.dll", "plugins/a/x.dat"} yields the
      // second, and the directory is pruned inside. The slash keeps "plugins/a.dll" from counting
      // as its content.
      auto it = kept.lower_bound(sub);
      if (it != kept.end() && it->compare(0, sub.size(), sub) == 0) {
        CDirFd child = OpenDirAt(dir, n);
        if (child.Valid()) PruneDirectory(child.Get(), sub, kept, depth + 1);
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

CDirFd OpenBelow(const std::string& strInstallDir, const RelPath& dir, bool bCreate) {
  // The install directory may itself be reached through a symbolic link; only the segments below
  // it may not.
  CDirFd cur(::open(strInstallDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  for (const auto& seg : dir) {
    if (!cur.Valid()) break;
    CDirFd next = OpenDirAt(cur.Get(), seg);
    if (!next.Valid() && errno == ENOENT && bCreate) {
      // EEXIST means something else created the entry in the meantime. Opening it again still
      // checks that it is a real directory.
      if (::mkdirat(cur.Get(), seg.c_str(), 0755) == 0 || errno == EEXIST) next = OpenDirAt(cur.Get(), seg);
    }
    if (!next.Valid()) {
      // Releasing cur closes a descriptor, which can change errno, and WriteFileBelow chooses its
      // result by errno.
      int saved = errno;
      cur = CDirFd();
      errno = saved;
      break;
    }
    cur = std::move(next);
  }
  return cur;
}

WriteResult WriteFileBelow(const std::string& strInstallDir, const RelPath& path, const uint8_t* pData,
                           size_t nLength) {
  if (path.empty()) return WriteResult::kRefused;
  RelPath dirPart(path.begin(), path.end() - 1);
  CDirFd dir = OpenBelow(strInstallDir, dirPart, true);
  // These two codes mean that a segment is a symbolic link or not a directory, which is refused
  // rather than reported as an I/O failure.
  if (!dir.Valid()) return (errno == ELOOP || errno == ENOTDIR) ? WriteResult::kRefused : WriteResult::kFailed;
  return WriteInto(dir.Get(), path.back(), pData, nLength) ? WriteResult::kOk : WriteResult::kFailed;
}

bool WriteFileAtomic(const std::string& strPath, const uint8_t* pData, size_t nLength) {
  size_t slash = strPath.rfind('/');
  // The slash stays with the directory so that "/x" splits into "/" and "x", not into an empty
  // directory name.
  std::string dirPath = slash == std::string::npos ? "." : strPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? strPath : strPath.substr(slash + 1);
  if (name.empty()) return false;
  CDirFd dir(::open(dirPath.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  return dir.Valid() && WriteInto(dir.Get(), name, pData, nLength);
}

bool DirectoryIsEmpty(const std::string& strDir) {
  CDirFd dir(::open(strDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  // A missing directory counts as empty; one that cannot be opened for another reason does not.
  if (!dir.Valid()) return errno == ENOENT;
  return ListNames(dir.Get()).empty();
}

bool EntryExists(const std::string& strPath) {
  struct stat st {};
  // lstat makes a symbolic link count as an entry even when its target is missing.
  return ::lstat(strPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void PruneManagedDir(const std::string& strInstallDir, const RelPath& managed, const std::set<std::string>& keptLower) {
  CDirFd cur(::open(strInstallDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  std::string prefix;
  for (const auto& seg : managed) {
    if (!cur.Valid()) return;
    std::string real;
    // The exact spelling wins. Otherwise the first directory that differs only in ASCII case is
    // taken, so "Plugins" also finds "plugins".
    if (IsRealDir(cur.Get(), seg)) {
      real = seg;
    } else {
      const std::string want = LowerAscii(seg);
      for (const auto& n : ListNames(cur.Get())) {
        if (LowerAscii(n) == want && IsRealDir(cur.Get(), n)) {
          real = n;
          break;
        }
      }
    }
    if (real.empty()) return;
    cur = OpenDirAt(cur.Get(), real);
    prefix += LowerAscii(real) + "/";
  }
  if (cur.Valid()) PruneDirectory(cur.Get(), prefix, keptLower, 0);
}

void DeleteTreeBelow(const std::string& strInstallDir, const RelPath& dir) {
  // An empty path would mean the install directory itself, which is never deleted here.
  if (dir.empty()) return;
  CDirFd parent = OpenBelow(strInstallDir, RelPath(dir.begin(), dir.end() - 1), false);
  if (parent.Valid() && IsRealDir(parent.Get(), dir.back())) DeleteTree(parent.Get(), dir.back(), 0);
}

}  // namespace veltroy
