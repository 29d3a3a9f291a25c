// A temporary file beside the target, flushed, then moved over it with
// MoveFileExW (write-through): readers see the old file or the new one. The
// batch writer of the install (CReplaceBatch) is not here yet.
#include "platform/atomic_file.h"

#include <string>

#include "platform/atomic_file_names.h"
#include "platform/win32_text.h"

namespace veltroy {

bool WriteFileAtomically(const std::string& strPath, const void* pData, size_t nSize, FileAccess access) {
  const std::wstring path = Widen(strPath);
  if (path.empty()) return false;
  static unsigned nCounter = 0;
  const size_t nSlash = path.find_last_of(L"\\/");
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
  if (bOk && !FlushFileBuffers(h)) bOk = false;
  if (!CloseHandle(h)) bOk = false;
  // Windows has no permission bits to set here: kPrivate files live in the
  // user's own profile, and any file may be started.
  (void)access;
  if (bOk && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) bOk = false;
  if (!bOk) {
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temp.c_str());
  }
  return bOk;
}

}  // namespace veltroy
