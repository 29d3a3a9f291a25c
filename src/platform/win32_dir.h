// Directories held open on Windows: the handles the install file system and
// the replacing writer pass around (CDirHandle). Only *_win32.cpp files
// include this.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/native_handle.h"
#include "platform/win32_errno.h"

namespace veltroy {

inline HANDLE Win32Handle(const CNativeHandle& h) { return reinterpret_cast<HANDLE>(h.Get()); }

// Opens the directory at path without following a reparse point in its last
// segment. The handle shares neither deletion nor renaming: while it is
// open, nobody moves the directory (or a parent) away or puts a junction in
// its place. Invalid with errno ELOOP for a junction or link, ENOTDIR for a
// file, else the system's error.
inline CDirHandle OpenDirectoryNoFollow(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FailWin32();
    return CDirHandle();
  }
  CDirHandle dir(reinterpret_cast<NativeHandle>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    FailWin32();
    return CDirHandle();
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    errno = ELOOP;
    return CDirHandle();
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return CDirHandle();
  }
  return dir;
}

// The path of an open file or directory from its volume's drive letter and
// its name on the volume (FileNameInfo): what DirectoryPathOf falls back to
// where GetFinalPathNameByHandleW cannot give a path past MAX_PATH (wine).
// Empty when no drive letter holds the volume.
inline std::wstring PathFromVolumeName(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::wstring();
  std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  auto* pName = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandleEx(h, FileNameInfo, pName, static_cast<DWORD>(buf.size()))) return std::wstring();
  const std::wstring name(pName->FileName, pName->FileNameLength / sizeof(wchar_t));
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(drives & (1u << i))) continue;
    const wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', 0};
    DWORD serial = 0;
    if (GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) &&
        serial == info.dwVolumeSerialNumber)
      return std::wstring(L"\\\\?\\") + root[0] + L":" + name;
  }
  return std::wstring();
}

// Where the open directory is now, as the system resolves it ("\\?\C:\..."),
// with a trailing '\'. Empty when it cannot say.
inline std::wstring DirectoryPathOf(const CDirHandle& dir) {
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(Win32Handle(dir), out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Windows gives the size it needs; wine fails with ERROR_MORE_DATA for
    // every path past MAX_PATH: the volume's name of the directory then.
    if (n == 0 && GetLastError() == ERROR_MORE_DATA) {
      out = PathFromVolumeName(Win32Handle(dir));
      if (out.empty()) break;
      if (out.back() != L'\\') out += L'\\';
      return out;
    }
    if (n == 0) {
      FailWin32();
      return std::wstring();
    }
    if (n < out.size()) {
      out.resize(n);
      if (out.empty() || out.back() != L'\\') out += L'\\';
      return out;
    }
    out.resize(n + 1);
  }
  return std::wstring();
}

// The names in the directory at path (without "." and ".."), with their
// attributes.
struct DirEntryW {
  std::wstring name;
  DWORD attributes = 0;
};
inline std::vector<DirEntryW> ListDirectoryW(const std::wstring& dirWithSep) {
  std::vector<DirEntryW> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW((dirWithSep + L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring name = fd.cFileName;
    if (name != L"." && name != L"..") out.push_back({std::move(name), fd.dwFileAttributes});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

}  // namespace veltroy
