#include "platform/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/durability.h"
#include "platform/install_fs.h"

namespace veltroy {

namespace {

constexpr char kPartSuffix[] = ".part";
// Written bytes after which the device is told to start writing them.
constexpr uint64_t kStartWriteback = 8u << 20;

int Fd(const CNativeHandle& h) { return static_cast<int>(h.Get()); }

// A staged file's name: one plain segment.
bool PlainName(const std::string& strName) { return !strName.empty() && strName.find('/') == std::string::npos; }

#ifdef O_TMPFILE
// A file without a name in the area, written, then linked under its plain
// name once whole: one change to the area's directory per file instead of a
// ".part" created and renamed (two, each under the directory's lock, which
// the store's writers share). The link goes through /proc/self/fd, which
// needs no privilege.
bool AnonymousFilesWork() {
  static const bool bWork = ::access("/proc/self/fd", X_OK) == 0;
  return bWork;
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
#endif

}  // namespace

CStagingArea::CWriter::CWriter(const CDirHandle& dir, std::string strName, CNativeHandle file, bool bAnonymous)
    : m_dir(dir), m_strName(std::move(strName)), m_file(std::move(file)), m_bAnonymous(bAnonymous) {}

CStagingArea::CWriter::~CWriter() {
  if (m_bDone) return;
  m_file = CNativeHandle();
  // A file without a name goes with its descriptor.
  if (!m_bAnonymous) ::unlinkat(Fd(m_dir), (m_strName + kPartSuffix).c_str(), 0);
}

bool CStagingArea::CWriter::WriteOut(const uint8_t* q, size_t n) {
  const size_t nAll = n;
  while (n > 0) {
    const ssize_t w = ::write(Fd(m_file), q, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    q += w;
    n -= static_cast<size_t>(w);
  }
  m_nWritten += nAll;
#ifdef __linux__
  // With durable writes, a large file's writeback starts while it is still
  // arriving, so that the flush before the commit has little left to wait
  // for. (The call waits while the device is busy: without a flush to come,
  // writing back is left to the system, as for any other program.)
  if (m_nWritten - m_nStarted >= kStartWriteback && DurableWrites()) {
    ::sync_file_range(Fd(m_file), static_cast<off_t>(m_nStarted), static_cast<off_t>(m_nWritten - m_nStarted),
                      SYNC_FILE_RANGE_WRITE);
    m_nStarted = m_nWritten;
  }
#endif
  return true;
}

bool CStagingArea::CWriter::Finish() {
  if (m_nBuffered > 0 && !Flush()) return false;
    // The device starts writing now; the flush that makes it durable comes
    // before the file is put in place (CommitStagedFiles), for all files at
    // once. A staged file cut short by a power loss is never used: an earlier
    // run's staged file is taken only when its SHA-256 matches.
#ifdef __linux__
  // Only where it pays: for a small file the call costs more than the
  // flush that comes anyway.
  if (m_bLarge && m_nWritten > m_nStarted && DurableWrites())
    ::sync_file_range(Fd(m_file), static_cast<off_t>(m_nStarted), 0, SYNC_FILE_RANGE_WRITE);
#endif
#ifdef O_TMPFILE
  if (m_bAnonymous) {
    // Whole: it gets its name (an earlier run's file of that name goes
    // first), then the descriptor is closed.
    const std::string strProc = ProcFdPath(Fd(m_file));
    int r = ::linkat(AT_FDCWD, strProc.c_str(), Fd(m_dir), m_strName.c_str(), AT_SYMLINK_FOLLOW);
    if (r != 0 && errno == EEXIST && ::unlinkat(Fd(m_dir), m_strName.c_str(), 0) == 0)
      r = ::linkat(AT_FDCWD, strProc.c_str(), Fd(m_dir), m_strName.c_str(), AT_SYMLINK_FOLLOW);
    if (r != 0) return false;
    m_bDone = true;
    const int fd = static_cast<int>(m_file.Release());
    if (::close(fd) != 0) {
      // Named already but maybe not all written: not kept under its name.
      const int nErr = errno;
      ::unlinkat(Fd(m_dir), m_strName.c_str(), 0);
      errno = nErr;
      return false;
    }
    return true;
  }
#endif
  const int fd = static_cast<int>(m_file.Release());
  if (::close(fd) != 0) return false;
  if (::renameat(Fd(m_dir), (m_strName + kPartSuffix).c_str(), Fd(m_dir), m_strName.c_str()) != 0) return false;
  m_bDone = true;
  return true;
}

std::unique_ptr<CStagingArea::CWriter> CStagingArea::Create(const std::string& strName) {
  if (!m_dir.Valid() || !PlainName(strName)) {
    errno = EINVAL;
    return nullptr;
  }
#ifdef O_TMPFILE
  if (AnonymousFilesWork()) {
    CNativeHandle fd(::openat(Fd(m_dir), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644));
    if (fd.Valid()) return std::make_unique<CWriter>(m_dir, strName, std::move(fd), true);
    // File systems without such files: a ".part" instead.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
  }
#endif
  const std::string part = strName + kPartSuffix;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  CNativeHandle fd(::openat(Fd(m_dir), part.c_str(), kFlags, 0644));
  // One left by an earlier run (never followed, whatever it is) goes first.
  if (!fd.Valid() && errno == EEXIST && ::unlinkat(Fd(m_dir), part.c_str(), 0) == 0)
    fd = CNativeHandle(::openat(Fd(m_dir), part.c_str(), kFlags, 0644));
  if (!fd.Valid()) return nullptr;
  return std::make_unique<CWriter>(m_dir, strName, std::move(fd), false);
}

bool DirectoryHoldsOnlyStaging(const std::string& strDir) {
  DIR* d = ::opendir(strDir.c_str());
  // A missing directory counts as holding nothing; other failures to open it give false.
  if (d == nullptr) return errno == ENOENT;
  bool bOnly = true;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != CStagingArea::kDirName) {
      bOnly = false;
      break;
    }
  }
  ::closedir(d);
  return bOnly;
}

bool CStagingArea::Read(const std::string& strName, const std::function<bool(const uint8_t*, size_t)>& sink) const {
  if (!PlainName(strName)) return false;
  return ReadFileIn(m_dir, strName, sink);
}

void CStagingArea::Discard(const std::string& strName) {
  if (!m_dir.Valid() || !PlainName(strName)) return;
  ::unlinkat(Fd(m_dir), strName.c_str(), 0);
}

void CStagingArea::RemoveIfEmpty() {
  if (!m_dir.Valid()) return;
  // The handle is dropped even when the directory stays. unlinkat with AT_REMOVEDIR fails on a
  // directory with entries, and that failure is the emptiness test, so its result is ignored.
  m_dir = CDirHandle();
  CDirHandle root = OpenBelow(m_strInstallDir, RelPath{}, false);
  if (root.Valid()) ::unlinkat(Fd(root), kDirName, AT_REMOVEDIR);
}

void CStagingArea::Remove() {
  if (!m_dir.Valid()) return;
  m_dir = CDirHandle();
  DeleteTreeBelow(m_strInstallDir, RelPath{kDirName});
}

}  // namespace veltroy
