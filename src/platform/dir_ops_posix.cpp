#include "platform/dir_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/install_fs_os.h"
#include "platform/threads.h"

namespace veltroy {

namespace {

int Fd(const CNativeHandle& h) { return static_cast<int>(h.Get()); }

// Many files: one flush of the volume costs less than one per file (each of
// which commits the file system's journal on its own).
constexpr size_t kSyncVolumeFiles = 512;
constexpr size_t kMaxFlushThreads = 16;

// Runs work(i) for every i below n on a few threads at once, so that the
// flushes share the file system's journal commits. The one place the
// commit starts threads.
void ForEachInParallel(size_t n, const std::function<void(size_t)>& work, CThreads& threads) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; (i = next++) < n;) work(i);
  };
  std::vector<CThread> pool;
  const size_t nThreads = std::min(kMaxFlushThreads, n / 4 + 1);
  for (size_t t = 1; t < nThreads; ++t) {
    CThread thread = threads.Start(run);
    if (!thread) break;  // fewer threads
    pool.push_back(std::move(thread));
  }
  run();
  pool.clear();  // joins them
}

// Whether a process (this one included) that we may look at has its working
// directory at or below the directory real.
bool WorkingDirectoryIn(const std::string& real) {
  auto inside = [&real](const std::string& cwd) {
    return cwd == real || cwd.compare(0, real.size() + 1, real + "/") == 0;
  };
  char* pCwd = ::realpath(".", nullptr);
  const std::string own = pCwd != nullptr ? pCwd : "";
  ::free(pCwd);
  if (own.empty() || inside(own)) return true;
#ifdef __linux__
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool bIn = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char link[PATH_MAX];
    const std::string proc = std::string("/proc/") + e->d_name + "/cwd";
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;  // gone, or not ours to see
    if (inside(std::string(link, static_cast<size_t>(n)))) {
      bIn = true;
      break;
    }
  }
  ::closedir(d);
  return bIn;
#else
  return false;
#endif
}

class CPosixDirOps final : public IDirOps {
 public:
  explicit CPosixDirOps(CThreads* pThreads = nullptr) : m_threads(pThreads ? *pThreads : CThreads::Default()) {}
  CDirHandle OpenRoot(const std::string& strInstallDir) override { return installfs::OpenRoot(strInstallDir); }
  CDirHandle OpenBelow(const CDirHandle& dir, const RelPath& path, bool bCreate) override {
    return installfs::OpenPath(dir, path, bCreate);
  }

  bool List(const CDirHandle& dir, std::vector<DirEntry>& entries) override {
    const int dup = ::fcntl(Fd(dir), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      ::close(dup);
      return false;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      EntryKind kind = EntryKind::kOther;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(Fd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      unsigned nMode = 0;
      bool bOurs = true;
      const uint64_t nFileId = e->d_ino;
      if (type == DT_DIR) {
        kind = EntryKind::kDir;
        struct stat st {};
        if (::fstatat(Fd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          nMode = st.st_mode & 07777;
          bOurs = st.st_uid == ::geteuid();
        }
      }
      if (type == DT_REG) kind = EntryKind::kFile;
      entries.push_back({std::move(n), kind, nMode, bOurs, nFileId});
    }
    ::closedir(d);
    return true;
  }

  bool IsPlainName(const std::string& strName) override { return installfs::IsPlainName(strName); }

  bool Link(const CDirHandle& fromDir, const std::string& from, const CDirHandle& toDir,
            const std::string& to) override {
    return ::linkat(Fd(fromDir), from.c_str(), Fd(toDir), to.c_str(), 0) == 0;
  }

  bool Rename(const CDirHandle& fromDir, const std::string& from, const CDirHandle& toDir,
              const std::string& to) override {
    // A replaced file keeps its permissions (an executable stays executable).
    struct stat old {};
    if (::fstatat(Fd(toDir), to.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      CNativeHandle f(::openat(Fd(fromDir), from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (f.Valid()) ::fchmod(Fd(f), old.st_mode & 07777);
    }
    return ::renameat(Fd(fromDir), from.c_str(), Fd(toDir), to.c_str()) == 0;
  }

  bool Unlink(const CDirHandle& dir, const std::string& name) override {
    if (::unlinkat(Fd(dir), name.c_str(), 0) == 0 || errno == ENOENT) return true;
    return errno == EISDIR && ::unlinkat(Fd(dir), name.c_str(), AT_REMOVEDIR) == 0;
  }

  bool Create(const CDirHandle& dir, const std::string& name, const std::string& text) override {
    CNativeHandle fd(::openat(Fd(dir), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return false;
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
      const ssize_t w = ::write(Fd(fd), p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool MakeDir(const CDirHandle& dir, const std::string& name, unsigned nMode) override {
    if (::mkdirat(Fd(dir), name.c_str(), nMode != 0 ? nMode : 0755) != 0) return false;
    // Exactly the permissions asked for, whatever the process's umask.
    if (nMode != 0) ::fchmodat(Fd(dir), name.c_str(), nMode, 0);
    return true;
  }

  CDirHandle OpenParent(const std::string& strInstallDir, std::string& strName) override {
#ifdef __linux__
    char* pReal = ::realpath(strInstallDir.c_str(), nullptr);
    if (pReal == nullptr) return CDirHandle();
    const std::string real = pReal;
    ::free(pReal);
    const size_t slash = real.rfind('/');
    if (slash == std::string::npos || slash + 1 >= real.size()) {
      errno = EINVAL;  // the root of the file system
      return CDirHandle();
    }
    // A working directory in the tree, ours or a running program's, would
    // stay in the old one (and so would a relative install directory).
    if (strInstallDir.empty() || strInstallDir[0] != '/' || WorkingDirectoryIn(real)) {
      errno = EBUSY;
      return CDirHandle();
    }
    strName = real.substr(slash + 1);
    CDirHandle parent(::open(slash == 0 ? "/" : real.substr(0, slash).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    struct stat p {
    }, d{};
    if (!parent.Valid() || ::fstat(Fd(parent), &p) != 0 ||
        ::fstatat(Fd(parent), strName.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0)
      return CDirHandle();
    // A mount point, or a directory of another user (the exchange would
    // make it ours): the files are put in place one by one instead.
    if (!S_ISDIR(d.st_mode) || d.st_dev != p.st_dev || d.st_uid != ::geteuid()) {
      errno = EXDEV;
      return CDirHandle();
    }
    return parent;
#else
    (void)strInstallDir;
    (void)strName;
    errno = ENOSYS;
    return CDirHandle();
#endif
  }

  bool Exchange(const CDirHandle& dir, const std::string& a, const std::string& b) override {
#ifdef __linux__
    return ::renameat2(Fd(dir), a.c_str(), Fd(dir), b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)dir;
    (void)a;
    (void)b;
    errno = ENOSYS;
    return false;
#endif
  }

  int FlushFiles(const CDirHandle& dir, const std::vector<std::string>& names, size_t& nFailed) override {
#ifdef __linux__
    // It reports the write errors since the directory was opened; on one,
    // each file is flushed to find the one that failed.
    if (names.size() >= kSyncVolumeFiles && ::syncfs(Fd(dir)) == 0) return 0;
#endif
    std::atomic<size_t> first{names.size()};
    std::vector<int> errors(names.size(), 0);
    ForEachInParallel(
        names.size(),
        [&](size_t i) {
          CNativeHandle f(::openat(Fd(dir), names[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
          if (!f.Valid() && errno == ENOENT) return;
          if (!f.Valid() || ::fdatasync(Fd(f)) != 0) {
            errors[i] = errno != 0 ? errno : EIO;
            for (size_t k = first.load(); i < k && !first.compare_exchange_weak(k, i);) {
            }
          }
        },
        m_threads);
    nFailed = first.load();
    return nFailed < names.size() ? errors[nFailed] : 0;
  }

  int FlushDir(const CDirHandle& dir) override { return ::fsync(Fd(dir)) == 0 ? 0 : errno; }

  bool FlushVolume(const CDirHandle& dir) override {
#ifdef __linux__
    return ::syncfs(Fd(dir)) == 0;
#else
    (void)dir;
    return false;
#endif
  }

 private:
  CThreads& m_threads;
};

}  // namespace

IDirOps& SystemDirOps() {
  static CPosixDirOps ops;
  return ops;
}

std::unique_ptr<IDirOps> SystemDirOpsWith(CThreads* pThreads) { return std::make_unique<CPosixDirOps>(pThreads); }

}  // namespace veltroy
