// A temporary file beside the target, flushed, then moved over it with
// MoveFileExW (write-through): readers see the old file or the new one.
#include <string>

#include "platform/atomic_file.h"
#include "platform/win32_text.h"

namespace veltroy {

bool WriteFileAtomically(const std::string& strPath, const void* pData, size_t nSize, mode_t nMode) {
  const std::wstring path = Widen(strPath);
  if (path.empty()) return false;
  static unsigned nCounter = 0;
  const std::wstring temp =
      path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++nCounter) + L".tmp";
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
  // Without write permission the file is read-only, as the mode asks.
  if (bOk && !(nMode & 0200)) SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY);
  if (bOk && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) bOk = false;
  if (!bOk) {
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temp.c_str());
  }
  return bOk;
}

}  // namespace veltroy
