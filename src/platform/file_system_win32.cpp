// Path-level questions on Windows: wide calls on '\'-separated paths. A
// reparse point (junction, symbolic link) is never read through where the
// interface says links are not followed.
#include "platform/file_system.h"

#include <cstdint>
#include <vector>

#include "platform/native_handle.h"
#include "platform/win32_errno.h"
#include "platform/win32_text.h"

namespace veltroy {

namespace {

// "C:/" keeps its separator ("C:" alone is the drive's working directory).
std::string WithoutTrailingSep(std::string strPath) {
  // "C:\" has three characters with ':' second and stays whole, while "C:\Games\" loses its last
  // separator.
  const bool bDriveRoot = strPath.size() == 3 && strPath[1] == ':';
  if (!bDriveRoot && !strPath.empty() && (strPath.back() == '/' || strPath.back() == '\\')) strPath.pop_back();
  return strPath;
}

DWORD Attributes(const std::string& strPath) {
  const std::wstring path = WidenPath(strPath);
  // An empty wide path gives the same value as a failed query, so callers need only one test.
  if (path.empty()) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(path.c_str());
}

// 1: an entry, 0: none, -1: cannot be listed (errno set).
int AnyEntry(const std::string& strPath) {
  std::wstring pattern = WidenPath(strPath);
  if (pattern.empty()) {
    // Makes an empty path look like a missing directory, as opendir("") does on Linux;
    // DirectoryIsEmpty therefore returns true for it.
    errno = ENOENT;
    return -1;
  }
  // With or without a final separator, the folder ends up as one search pattern: "D:\x" and
  // "D:\x\" both end in "\x\*".
  if (pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    // An existing empty directory still lists "." and "..": this is a failure.
    FailWin32();
    return -1;
  }
  int nAny = 0;
  // FindFirstFileExW has already delivered the first entry, so it is examined before asking for
  // the next.
  do {
    const std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") {
      nAny = 1;
      break;
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return nAny;
}

}  // namespace

bool DirectoryExists(const std::string& strPath) {
  std::string strDir = WithoutTrailingSep(strPath);
  if (strDir.empty()) return false;
  const DWORD a = Attributes(strDir);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileExists(const std::string& strPath) {
  if (strPath.empty()) return false;
  const DWORD a = Attributes(strPath);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirectoryChain(const std::string& strPath) {
  std::string strDir = WithoutTrailingSep(strPath);
  if (DirectoryExists(strDir)) return true;
  std::vector<std::string> prefixes;
  for (size_t i = 0; i < strDir.size(); ++i) {
    if (strDir[i] == '/' || strDir[i] == '\\') prefixes.push_back(strDir.substr(0, i));
    if (i + 1 == strDir.size()) prefixes.push_back(strDir);
  }
  int nErr = 0;
  for (size_t i = 1; i < prefixes.size(); ++i) {
    // Existing parents are not errors here; the final test decides.
    if (!prefixes[i].empty() && !CreateDirectoryW(WidenPath(prefixes[i]).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
      nErr = ErrnoFromWin32(GetLastError());
  }
  if (DirectoryExists(strDir)) return true;
  errno = nErr != 0 ? nErr : ENOTDIR;
  return false;
}

int ProbeWritable(const std::string& strDir) {
  const std::wstring path =
      WidenPath(WithoutTrailingSep(strDir) + "\\.veltroy-probe-" + std::to_string(GetCurrentProcessId()));
  if (path.empty()) return ENOENT;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_EXISTS ? 0 : ErrnoFromWin32(GetLastError());
  DWORD nWritten = 0;
  const int nErr = WriteFile(h, "x", 1, &nWritten, nullptr) && nWritten == 1 ? 0 : ErrnoFromWin32(GetLastError());
  CloseHandle(h);
  return nErr;
}

bool RemoveEmptyDirectory(const std::string& strDir) {
  const std::wstring path = WidenPath(WithoutTrailingSep(strDir));
  return !path.empty() && RemoveDirectoryW(path.c_str());
}

bool EnsureDirectory(const std::string& strPath) { return DirectoryExists(strPath) || CreateDirectoryChain(strPath); }

bool DirectoryHasEntries(const std::string& strPath) { return !strPath.empty() && AnyEntry(strPath) == 1; }

bool DirectoryIsEmpty(const std::string& strDir) {
  int n = AnyEntry(strDir);
  // Depends on the errno that AnyEntry leaves on failure: only ENOENT counts as empty, so a folder
  // that is denied to us is not reported as empty.
  return n == 0 || (n < 0 && errno == ENOENT);
}

bool MarkExecutable(const std::string&) { return true; }

bool EntryExists(const std::string& strPath) {
  const DWORD a = Attributes(strPath);
  // A junction or directory link counts as itself, as a link does on Linux.
  return a != INVALID_FILE_ATTRIBUTES && (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT));
}

ReadResult ReadFileNoFollow(const std::string& strPath, std::string& strOut, size_t nMaxBytes) {
  strOut.clear();
  const std::wstring path = WidenPath(strPath);
  if (path.empty()) {
    errno = ENOENT;
    return ReadResult::kMissing;
  }
  // The reparse flag opens a link itself instead of its target, and backup semantics let a
  // directory be opened, so that both can be recognised from the handle below. Sharing is for
  // reading only: other openers cannot write to or delete the file while it is read, and one
  // already open for writing makes this call fail.
  CNativeHandle h(
      reinterpret_cast<NativeHandle>(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
  if (reinterpret_cast<HANDLE>(h.Get()) == INVALID_HANDLE_VALUE) {
    FailWin32();
    return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  }
  HANDLE file = reinterpret_cast<HANDLE>(h.Get());
  BY_HANDLE_FILE_INFORMATION info{};
  // Attributes and size come from the open handle, so they describe the very file that is read.
  if (!GetFileInformationByHandle(file, &info)) {
    FailWin32();
    return ReadResult::kFailed;
  }
  // Must come before the directory test: a junction carries both attributes and has to be reported
  // as kMissing, not as EISDIR.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ReadResult::kMissing;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return ReadResult::kFailed;
  }
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0 make 4 GiB.
  const uint64_t nSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (nSize > nMaxBytes) {
    errno = EFBIG;
    return ReadResult::kFailed;
  }
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buf, sizeof buf, &got, nullptr)) {
      FailWin32();
      return ReadResult::kFailed;
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    // Holds the limit against the bytes really read, not just the reported size. On failure strOut
    // keeps the earlier pieces, so its content counts only with kOk.
    if (strOut.size() + got > nMaxBytes) {
      errno = EFBIG;
      return ReadResult::kFailed;
    }
    strOut.append(buf, got);
  }
  return ReadResult::kOk;
}

}  // namespace veltroy
