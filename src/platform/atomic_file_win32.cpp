// A temporary file beside the target, flushed, then moved over it with
// MoveFileExW (write-through): readers see the old file or the new one. The
// batch writer flushes each file as it is added (FlushFileBuffers before
// any rename) and renames them all at Commit; a write-through move needs no
// flush of the directory afterwards.
#include "platform/atomic_file.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_file_names.h"
#include "platform/durability.h"
#include "platform/win32_dir.h"
#include "platform/win32_text.h"

namespace veltroy {

namespace {

// WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 GiB: 2.5 GiB is
// written as 1, 1 and 0.5. A write that succeeds with zero bytes counts as a failure, otherwise
// the loop would never end. Empty data skips the loop and is still flushed.
bool WriteAndFlush(HANDLE h, const void* pData, size_t nSize) {
  const char* p = static_cast<const char*>(pData);
  size_t nLeft = nSize;
  while (nLeft > 0) {
    const DWORD nChunk = nLeft > (1u << 30) ? (1u << 30) : static_cast<DWORD>(nLeft);
    DWORD nWritten = 0;
    if (!WriteFile(h, p, nChunk, &nWritten, nullptr) || nWritten == 0) return FailWin32();
    p += nWritten;
    nLeft -= nWritten;
  }
  if (DurableWrites() && !FlushFileBuffers(h)) return FailWin32();
  return true;
}

// A pid of 0 marks a name that is not the writer's, so it answers false and the file stays. When
// in doubt the process counts as running: only an exit code or the error for a pid that does not
// exist says otherwise, while a refused open means that it exists.
bool ProcessGone(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h != nullptr) {
    DWORD code = 0;
    // An exited process can still be opened while someone holds a handle to it, hence the look at
    // its exit code.
    const bool bExited = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    return bExited;
  }
  return GetLastError() == ERROR_INVALID_PARAMETER;
}

// Removes the temporary files of writers that are no longer running.
void RemoveLeftovers(const std::wstring& dir) {
  // dir must end in a separator, because names are appended to it directly.
  for (const auto& e : ListDirectoryW(dir)) {
    if (e.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (ProcessGone(WriterTemporaryNamePid(Narrow(e.name)))) DeleteFileW((dir + e.name).c_str());
  }
}

}  // namespace

// Entries hold full paths of files already written and closed, so no file handle stays open
// between Add and Commit.
struct CReplaceBatch::Impl {
  struct Entry {
    std::wstring temp;
    std::wstring target;
  };
  struct Dir {
    CDirHandle h;  // held, so that the directory stays where it was checked
    std::wstring path;
  };
  std::vector<Entry> entries;
  std::vector<Dir> dirs;

  // The batch's own handle of dir; sweeps the directory the first time.
  const Dir* Find(const CDirHandle& dir) {
    // Paths are compared without regard to case, so a directory opened twice shares one Dir and is
    // swept once. The returned pointer goes into dirs and holds only until the next call that adds
    // a directory.
    std::wstring path = DirectoryPathOf(dir);
    if (path.empty()) return nullptr;
    for (const auto& d : dirs)
      if (CompareStringOrdinal(d.path.c_str(), -1, path.c_str(), -1, TRUE) == CSTR_EQUAL) return &d;
    // A duplicate lets the caller close its own handle while the batch goes on.
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), Win32Handle(dir), GetCurrentProcess(), &dup, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      FailWin32();
      return nullptr;
    }
    RemoveLeftovers(path);
    dirs.push_back(Dir{CDirHandle(reinterpret_cast<NativeHandle>(dup)), std::move(path)});
    return &dirs.back();
  }

  // After Commit the list is empty, so this removes only files that were never moved.
  void Drop() {
    for (auto& e : entries) DeleteFileW(e.temp.c_str());
    entries.clear();
  }
};

CReplaceBatch::CReplaceBatch(CThreads* /*pThreads: flushes run here*/) : m_p(std::make_unique<Impl>()) {}

CReplaceBatch::~CReplaceBatch() {
  const int saved = errno;
  m_p->Drop();
  errno = saved;
}

size_t CReplaceBatch::Size() const { return m_p->entries.size(); }

bool CReplaceBatch::Add(const CDirHandle& dir, const std::string& strName, const void* pData, size_t nSize,
                        FileAccess) {
  std::wstring name;
  // A separator would lead out of the directory, and a colon would name a drive or a stream.
  if (strName.empty() || strName.find_first_of("/\\:") != std::string::npos || !WidenChecked(strName, name)) {
    errno = EINVAL;
    return false;
  }
  const Impl::Dir* d = m_p->Find(dir);
  if (d == nullptr) return false;
  const std::wstring target = d->path + name;
  const DWORD old = GetFileAttributesW(target.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so a missing target must be ruled out before the
  // directory bit is tested.
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) && !(old & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = EISDIR;
    return false;
  }
  static unsigned s_nCounter = 0;
  std::wstring temp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // CREATE_NEW never opens an existing file. If process 4120 finds ".veltroy-tmp-4120-7" taken, it
  // tries number 8, up to 100 names; any other error ends the attempt at once.
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = d->path + Widen(kWriterTempPrefix) + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(s_nCounter++);
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return FailWin32();
  }
  if (h == INVALID_HANDLE_VALUE) return FailWin32();
  bool bOk = WriteAndFlush(h, pData, nSize);
  const int saved = errno;
  if (!CloseHandle(h) && bOk) bOk = FailWin32();
  // The handle was opened without sharing, so the file can be deleted only after the close above.
  // The error is put back after the delete, for the caller to read.
  if (!bOk) {
    const int err = errno ? errno : saved;
    DeleteFileW(temp.c_str());
    errno = err;
    return false;
  }
  m_p->entries.push_back({std::move(temp), target});
  return true;
}

// A failed move does not stop the ones after it: with three entries and the second failing, the
// result is 0, its error, 0. If a name was added twice, the later contents win. The known
// directories are kept, so reusing the batch does not sweep them again.
std::vector<int> CReplaceBatch::Commit() {
  std::vector<int> errors;
  errors.reserve(m_p->entries.size());
  for (auto& e : m_p->entries) {
    int nError = 0;
    if (!MoveFileExW(e.temp.c_str(), e.target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | (DurableWrites() ? MOVEFILE_WRITE_THROUGH : 0))) {
      FailWin32();
      nError = errno;
      DeleteFileW(e.temp.c_str());
    }
    errors.push_back(nError);
  }
  m_p->entries.clear();
  return errors;
}

// Works on the path itself without a batch, so no leftovers are swept here.
bool WriteFileAtomically(const std::string& strPath, const void* pData, size_t nSize, FileAccess access) {
  const std::wstring path = WidenPath(strPath);
  if (path.empty()) return false;
  static unsigned nCounter = 0;
  const size_t nSlash = path.find_last_of(L"\\/");
  // The separator is kept: "C:\a\b.txt" gives "C:\a\" plus the temporary name. Staying in the
  // target's directory keeps the move a rename within one volume.
  const std::wstring temp = (nSlash == std::wstring::npos ? std::wstring() : path.substr(0, nSlash + 1)) +
                            Widen(kWriterTempPrefix) + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(nCounter++);
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool bOk = true;
  const char* p = static_cast<const char*>(pData);
  size_t nLeft = nSize;
  while (bOk && nLeft > 0) {
    const DWORD nChunk = nLeft > (1u << 30) ? (1u << 30) : static_cast<DWORD>(nLeft);
    DWORD nWritten = 0;
    if (!WriteFile(h, p, nChunk, &nWritten, nullptr) || nWritten == 0) bOk = false;
    p += nWritten;
    nLeft -= nWritten;
  }
  if (bOk && DurableWrites() && !FlushFileBuffers(h)) bOk = false;
  // The file must be closed before the move, since it was opened without sharing.
  if (!CloseHandle(h)) bOk = false;
  // Windows has no permission bits to set here: kPrivate files live in the
  // user's own profile, and any file may be started.
  (void)access;
  if (bOk && !MoveFileExW(temp.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | (DurableWrites() ? MOVEFILE_WRITE_THROUGH : 0)))
    bOk = false;
  if (!bOk) {
    // DeleteFileW refuses a read-only file, so the attributes are reset first.
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temp.c_str());
  }
  return bOk;
}

}  // namespace veltroy
