#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/native_handle.h"

namespace veltroy {

namespace {

// False means stat failed and bIsDir is untouched, so callers must test the result first. Links
// are followed: a dangling one counts as missing.
bool StatIsDirectory(const std::string& strPath, bool& bIsDir) {
  struct stat st {};
  if (::stat(strPath.c_str(), &st) != 0) return false;
  bIsDir = S_ISDIR(st.st_mode);
  return true;
}

std::string WithoutTrailingSep(std::string strPath) {
  if (!strPath.empty() && strPath.back() == '/') strPath.pop_back();
  return strPath;
}

// 1: an entry, 0: none, -1: cannot be listed.
int AnyEntry(const std::string& strPath) {
  DIR* pDir = ::opendir(strPath.c_str());
  if (!pDir) return -1;
  int nAny = 0;
  while (dirent* pEntry = ::readdir(pDir)) {
    if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0) {
      nAny = 1;
      break;
    }
  }
  ::closedir(pDir);
  return nAny;
}

}  // namespace

bool DirectoryExists(const std::string& strPath) {
  std::string strDir = WithoutTrailingSep(strPath);
  if (strDir.empty()) return false;
  bool bIsDir = false;
  return StatIsDirectory(strDir, bIsDir) && bIsDir;
}

bool FileExists(const std::string& strPath) {
  if (strPath.empty()) return false;
  bool bIsDir = false;
  return StatIsDirectory(strPath, bIsDir) && !bIsDir;
}

bool CreateDirectoryChain(const std::string& strPath) {
  std::string strDir = WithoutTrailingSep(strPath);
  if (DirectoryExists(strDir)) return true;
  std::vector<std::string> prefixes;
  for (size_t i = 0; i < strDir.size(); ++i) {
    if (strDir[i] == '/') prefixes.push_back(strDir.substr(0, i));
    if (i + 1 == strDir.size()) prefixes.push_back(strDir);
  }
  int nErr = 0;
  for (size_t i = 1; i < prefixes.size(); ++i) {
    // Existing parents and missing grandparents are not errors here; the
    // final test decides.
    if (!prefixes[i].empty() && ::mkdir(prefixes[i].c_str(), 0777) != 0 && errno != EEXIST) nErr = errno;
  }
  if (DirectoryExists(strDir)) return true;
  errno = nErr != 0 ? nErr : ENOTDIR;
  return false;
}

int ProbeWritable(const std::string& strDir) {
  const std::string strProbe = WithoutTrailingSep(strDir) + "/.veltroy-probe-" + std::to_string(::getpid());
  const int fd = ::open(strProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  int nErr = 0;
  if (::write(fd, "x", 1) != 1) nErr = errno != 0 ? errno : EIO;
  ::close(fd);
  ::unlink(strProbe.c_str());
  return nErr;
}

bool RemoveEmptyDirectory(const std::string& strDir) { return ::rmdir(WithoutTrailingSep(strDir).c_str()) == 0; }

bool EnsureDirectory(const std::string& strPath) { return DirectoryExists(strPath) || CreateDirectoryChain(strPath); }

bool DirectoryHasEntries(const std::string& strPath) { return !strPath.empty() && AnyEntry(strPath) == 1; }

bool DirectoryIsEmpty(const std::string& strDir) {
  int n = AnyEntry(strDir);
  // errno still comes from opendir here. A missing directory counts as empty; one that exists but
  // cannot be listed does not.
  return n == 0 || (n < 0 && errno == ENOENT);
}

bool MarkExecutable(const std::string& strPath) {
  struct stat st {};
  if (::lstat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const mode_t read = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  return ::chmod(strPath.c_str(), (st.st_mode & 07777) | (read >> 2)) == 0;
}

bool EntryExists(const std::string& strPath) {
  struct stat st {};
  // lstat describes the link itself, so a link to a directory and a dangling link both count as
  // entries.
  return ::lstat(strPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

ReadResult ReadFileNoFollow(const std::string& strPath, std::string& strOut, size_t nMaxBytes) {
  strOut.clear();
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
  // check then rejects. O_NOFOLLOW makes a link in the last segment fail with ELOOP, reported as
  // kMissing.
  CNativeHandle fd(::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return errno == ENOENT || errno == ELOOP ? ReadResult::kMissing : ReadResult::kFailed;
  struct stat st {};
  const int n = static_cast<int>(fd.Get());
  // Asked of the open descriptor, not the path, so type and size belong to the file being read
  // even if the name is replaced meanwhile.
  if (::fstat(n, &st) != 0) return ReadResult::kFailed;
  // errno tells the caller why, as after a failed system call.
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return ReadResult::kFailed;
  }
  // Refuses an oversized file before any of it is read.
  if (static_cast<uint64_t>(st.st_size) > nMaxBytes) {
    errno = EFBIG;
    return ReadResult::kFailed;
  }
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(n, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ReadResult::kFailed;
    if (got == 0) break;
    // The file may grow after fstat, so the limit is checked again on the bytes actually read.
    // After kFailed strOut may hold the earlier pieces; use it only on kOk.
    if (strOut.size() + static_cast<size_t>(got) > nMaxBytes) {
      errno = EFBIG;
      return ReadResult::kFailed;
    }
    strOut.append(buf, static_cast<size_t>(got));
  }
  return ReadResult::kOk;
}

}  // namespace veltroy
