#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/atomic_file_names.h"
#include "platform/durability.h"
#include "platform/threads.h"

namespace veltroy {

namespace {

// Pieces of this size keep the kernel's copy into the page cache within the
// processor's caches; one write of a whole large file is several times slower.
constexpr size_t kWritePiece = 256 * 1024;
// Written files are flushed and closed by threads of the batch while the
// caller writes the next ones; at most this many wait open, which bounds the
// descriptors a batch holds. Flushes that run together share the journal's
// commits, hence many threads.
constexpr size_t kMaxOpen = 64;
constexpr size_t kMaxFlushThreads = 16;

int Fd(const CNativeHandle& h) { return static_cast<int>(h.Get()); }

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

// Removes the temporary files of writers that are no longer running.
void RemoveLeftovers(int dir) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  ::rewinddir(d);
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    long pid = WriterTemporaryNamePid(name);
    // Ten digits may exceed a pid: never ask about 0 or a negative one
    // (a process group, every process).
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      gone.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : gone) ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

struct CReplaceBatch::Impl {
  struct Entry {
    size_t nDir = 0;  // index into dirs
    std::string strTemp;
    std::string strName;
    int fd = -1;  // open until flushed
    int nError = 0;
  };
  struct Dir {
    CDirHandle h;
  };
  // Entries live on the heap so that the flushing threads may hold them
  // while more are added.
  std::vector<std::unique_ptr<Entry>> entries;
  std::vector<Dir> dirs;
  std::map<std::pair<dev_t, ino_t>, size_t> dirIndex;  // each directory once, however it was opened

  // The flushing threads take open entries from the queue, flush and close
  // them; Add waits while kMaxOpen are open, Commit until none is.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry*> queue;
  size_t nOpen = 0;
  bool bStop = false;
  CThreads* pThreads = nullptr;
  std::vector<CThread> workers;

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      bStop = true;
    }
    changed.notify_all();
    workers.clear();  // joins them
  }

  static void Flush(Entry& e) {
    if (e.nError == 0 && DurableWrites() && ::fdatasync(e.fd) != 0) e.nError = errno;
    if (::close(e.fd) != 0 && e.nError == 0) e.nError = errno;
    e.fd = -1;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return bStop || !queue.empty(); });
      if (queue.empty()) return;
      Entry* e = queue.front();
      queue.pop_front();
      lock.unlock();
      Flush(*e);
      lock.lock();
      --nOpen;
      changed.notify_all();
    }
  }

  // Hands an open entry to the flushing threads (started on first use);
  // without threads it is flushed here.
  void Queue(Entry& e) {
    std::unique_lock<std::mutex> lock(mutex);
    if (workers.size() < kMaxFlushThreads && workers.size() < queue.size() + nOpen + 1) {
      // Fewer threads, or none: see below.
      CThread w = ThreadsOr(pThreads).Start([this] { Work(); });
      if (w) workers.push_back(std::move(w));
    }
    if (workers.empty()) {
      lock.unlock();
      Flush(e);
      return;
    }
    ++nOpen;
    queue.push_back(&e);
    changed.notify_all();
    changed.wait(lock, [this] { return nOpen < kMaxOpen; });
  }

  void WaitFlushed() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return nOpen == 0; });
  }

  // The batch's own handle of dir; sweeps the directory the first time the
  // batch writes into it.
  bool DirIndex(const CDirHandle& dir, size_t& nIndex) {
    struct stat st {};
    if (::fstat(Fd(dir), &st) != 0) return false;
    auto [it, bNew] = dirIndex.emplace(std::make_pair(st.st_dev, st.st_ino), dirs.size());
    if (bNew) {
      int dup = ::fcntl(Fd(dir), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) {
        dirIndex.erase(it);
        return false;
      }
      RemoveLeftovers(dup);
      dirs.push_back(Dir{CDirHandle(dup)});
    }
    nIndex = it->second;
    return true;
  }

  void Drop() {
    WaitFlushed();
    for (auto& e : entries) ::unlinkat(Fd(dirs[e->nDir].h), e->strTemp.c_str(), 0);
    entries.clear();
  }
};

CReplaceBatch::CReplaceBatch(CThreads* pThreads) : m_p(std::make_unique<Impl>()) { m_p->pThreads = pThreads; }

CReplaceBatch::~CReplaceBatch() {
  // Callers report the error of a failed write after the batch is gone.
  const int saved = errno;
  m_p->Drop();
  errno = saved;
}

size_t CReplaceBatch::Size() const { return m_p->entries.size(); }

bool CReplaceBatch::Add(const CDirHandle& dir, const std::string& strName, const void* pData, size_t nSize,
                        FileAccess access) {
  if (strName.empty() || strName.find('/') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  size_t nDir = 0;
  if (!m_p->DirIndex(dir, nDir)) return false;
  const int dfd = Fd(m_p->dirs[nDir].h);
  struct stat old {};
  const bool bHadOld = ::fstatat(dfd, strName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (bHadOld && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return false;
  }
  static std::atomic<unsigned> s_nCounter{0};
  const mode_t nCreate = access == FileAccess::kPrivate ? 0600 : 0644;
  std::string strTemp;
  CNativeHandle fd;
  for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
    strTemp = kWriterTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(s_nCounter++);
    fd = CNativeHandle(::openat(dfd, strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nCreate));
    if (!fd.Valid() && errno != EEXIST) return false;
  }
  if (!fd.Valid()) return false;
  bool bOk = true;
  if (access == FileAccess::kPrivate) {
    bOk = ::fchmod(Fd(fd), 0600) == 0;
  } else {
    // A replaced file keeps its permissions (an executable stays executable).
    mode_t nMode = bHadOld && S_ISREG(old.st_mode) ? (old.st_mode & 07777) : 0;
    if (access == FileAccess::kExecutable) {
      struct stat st {};
      if (nMode == 0 && ::fstat(Fd(fd), &st) == 0) nMode = st.st_mode & 07777;
      nMode |= (nMode & S_IRUSR ? S_IXUSR : 0) | (nMode & S_IRGRP ? S_IXGRP : 0) | (nMode & S_IROTH ? S_IXOTH : 0);
    }
    if (nMode != 0) bOk = ::fchmod(Fd(fd), nMode) == 0;
  }
  bOk = bOk && WriteAll(Fd(fd), static_cast<const uint8_t*>(pData), nSize);
  if (!bOk) {
    const int saved = errno;
    fd = CNativeHandle();
    ::unlinkat(dfd, strTemp.c_str(), 0);
    errno = saved;
    return false;
  }
  auto e = std::make_unique<Impl::Entry>();
  e->nDir = nDir;
  e->strTemp = std::move(strTemp);
  e->strName = strName;
  e->fd = static_cast<int>(fd.Release());
  Impl::Entry& added = *e;
  m_p->entries.push_back(std::move(e));
  m_p->Queue(added);
  return true;
}

std::vector<int> CReplaceBatch::Commit() {
  m_p->WaitFlushed();
  std::vector<int> errors;
  errors.reserve(m_p->entries.size());
  std::vector<bool> renamedIn(m_p->dirs.size(), false);
  for (auto& e : m_p->entries) {
    const int dfd = Fd(m_p->dirs[e->nDir].h);
    if (e->nError == 0 && ::renameat(dfd, e->strTemp.c_str(), dfd, e->strName.c_str()) != 0) e->nError = errno;
    if (e->nError != 0)
      ::unlinkat(dfd, e->strTemp.c_str(), 0);
    else
      renamedIn[e->nDir] = true;
    errors.push_back(e->nError);
  }
  m_p->entries.clear();
  // The renames are done whatever the directory flush says; a failure there
  // only means they may not survive a power cut, and nothing can be undone.
  for (size_t i = 0; i < m_p->dirs.size(); ++i)
    if (renamedIn[i] && DurableWrites()) ::fsync(Fd(m_p->dirs[i].h));
  return errors;
}

bool WriteFileAtomically(const std::string& strPath, const void* pData, size_t nSize, FileAccess access) {
  const size_t nSlash = strPath.rfind('/');
  const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
  const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
  CDirHandle dir(::open(strDir.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!dir.Valid()) return false;
  CReplaceBatch batch;
  if (!batch.Add(dir, strName, pData, nSize, access)) return false;
  const int nError = batch.Commit().front();
  errno = nError;
  return nError == 0;
}

}  // namespace veltroy
