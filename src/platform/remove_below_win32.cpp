#include "platform/remove_below.h"

#include <windows.h>

#include <cerrno>

#include "platform/install_fs_os.h"
#include "platform/win32_dir.h"
#include "platform/win32_errno.h"
#include "platform/win32_text.h"

namespace veltroy {
namespace {

RemoveResult Remove(const std::string& strInstallDir, const RelPath& path, bool bDir) {
  if (path.empty()) return RemoveResult::kMissing;
  std::string strReal;
  CDirHandle parent = installfs::OpenParentOf(strInstallDir, path, strReal);
  if (!parent.Valid()) return RemoveResult::kMissing;
  const std::wstring dir = DirectoryPathOf(parent);
  if (dir.empty()) return RemoveResult::kFailed;
  const std::wstring full = dir + Widen(strReal);
  const DWORD a = GetFileAttributesW(full.c_str());
  // A junction or link is never ours to remove, nor what it points to.
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT)) return RemoveResult::kMissing;
  if (bDir != ((a & FILE_ATTRIBUTE_DIRECTORY) != 0)) return RemoveResult::kMissing;
  if (!bDir && (a & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(full.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (bDir ? RemoveDirectoryW(full.c_str()) : DeleteFileW(full.c_str())) return RemoveResult::kRemoved;
  FailWin32();
  return RemoveResult::kFailed;
}

}  // namespace

RemoveResult RemoveFileBelow(const std::string& strInstallDir, const RelPath& path) {
  return Remove(strInstallDir, path, false);
}

RemoveResult RemoveEmptyDirBelow(const std::string& strInstallDir, const RelPath& dir) {
  return Remove(strInstallDir, dir, true);
}

bool MoveAsideRunningFile(const std::string& strInstallDir, const RelPath& path) {
  if (path.empty()) return false;
  std::string strReal;
  CDirHandle parent = installfs::OpenParentOf(strInstallDir, path, strReal);
  const std::wstring dir = parent.Valid() ? DirectoryPathOf(parent) : std::wstring();
  if (dir.empty()) return false;
  const std::wstring from = dir + Widen(strReal);
  std::wstring temp(32768, L'\0');
  const DWORD n = GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  if (n == 0 || n >= temp.size()) return false;
  temp.resize(n);
  const std::wstring to = LongPathForm(temp + L"veltroy-uninstall-" + std::to_wstring(GetCurrentProcessId()) + L".exe");
  parent = CDirHandle();  // a held directory shares no renaming of its entries
  // A running program's file can be renamed on its volume, not deleted.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return false;
  // Removed at the next restart where the user may ask for that.
  MoveFileExW(to.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return true;
}

RemoveResult RemoveEmptyInstallDir(const std::string& strInstallDir) {
  const std::wstring dir = WidenPath(strInstallDir);
  const DWORD a = GetFileAttributesW(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return RemoveResult::kMissing;
  if (RemoveDirectoryW(dir.c_str())) return RemoveResult::kRemoved;
  FailWin32();
  return RemoveResult::kFailed;
}

}  // namespace veltroy
