// The install file system on Windows. Every directory on the way is opened
// without following a reparse point and held open without sharing deletion,
// so a junction or directory link planted in the install directory is
// refused, never entered, and nothing moves a checked directory away while
// it is used. Names Windows would read as something else (a device such as
// CON or NUL, a drive or stream "a:b", a trailing dot or space) are refused
// as well: nothing of a record may name anything but a file below the
// install directory.
#include "platform/install_fs.h"

#include <cerrno>
#include <functional>
#include <vector>

#include "platform/durability.h"
#include "platform/file_system.h"
#include "platform/install_fs_os.h"
#include "platform/win32_dir.h"
#include "platform/win32_text.h"

namespace veltroy {

// The per-system steps (install_fs_os.h) and the helpers beside them.
namespace installfs {

bool IsDeviceName(const std::string& name) {
  std::string stem = FoldCase(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* const kNames[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* n : kNames)
    if (stem == n) return true;
  return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '0' &&
         stem[3] <= '9';
}

// A plain name of an entry in a directory.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
        c == '*')
      return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsDeviceName(name);
}

std::wstring PathOf(const CDirHandle& dir) { return DirectoryPathOf(dir); }

// The install directory itself may be reached through a link, as on Linux.
CDirHandle OpenRoot(const std::string& strInstallDir) {
  const std::wstring path = WidenPath(strInstallDir);
  if (path.empty()) {
    errno = ENOENT;
    return CDirHandle();
  }
  HANDLE h =
      CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FailWin32();
    return CDirHandle();
  }
  return CDirHandle(reinterpret_cast<NativeHandle>(h));
}

std::vector<std::string> ListNames(const CDirHandle& dir) {
  std::vector<std::string> names;
  const std::wstring path = PathOf(dir);
  if (path.empty()) return names;
  for (auto& e : ListDirectoryW(path)) {
    std::string n = Narrow(e.name);
    if (!n.empty()) names.push_back(std::move(n));
  }
  return names;
}

DWORD AttributesIn(const CDirHandle& dir, const std::string& name) {
  const std::wstring path = PathOf(dir);
  const std::wstring wname = Widen(name);
  if (path.empty() || wname.empty()) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW((path + wname).c_str());
}

bool IsRealDir(DWORD a) {
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The on-disk name of the entry of dir that is name in some case.
std::string RealName(const CDirHandle& dir, const std::string& name) {
  const std::wstring path = PathOf(dir);
  const std::wstring wname = Widen(name);
  if (path.empty() || wname.empty()) return name;
  std::string caseBlind;
  for (const auto& e : ListDirectoryW(path)) {
    if (e.name == wname) return name;
    if (caseBlind.empty()) {
      std::string n = Narrow(e.name);
      if (SameNameNoCase(n, name)) caseBlind = std::move(n);
    }
  }
  return caseBlind.empty() ? name : caseBlind;
}

CDirHandle OpenChild(const CDirHandle& dir, const std::string& name) {
  if (!IsPlainName(name)) {
    errno = EINVAL;
    return CDirHandle();
  }
  const std::wstring path = PathOf(dir);
  if (path.empty()) return CDirHandle();
  const std::wstring expected = path + Widen(name);
  CDirHandle child = OpenDirectoryNoFollow(expected);
  if (!child.Valid()) return child;
  // The directory the system opened must be the one named, where it was
  // named: a reparse point that does not say so (a link of the host system
  // under wine, a short-name alias) resolves elsewhere and is refused too.
  std::wstring real = PathOf(child);
  if (!real.empty()) real.pop_back();
  if (real.empty() || CompareStringOrdinal(real.c_str(), -1, expected.c_str(), -1, TRUE) != CSTR_EQUAL) {
    errno = ELOOP;
    return CDirHandle();
  }
  return child;
}

CDirHandle OpenSegment(const CDirHandle& cur, const std::string& seg, bool bCreate) {
  if (!IsPlainName(seg)) {
    errno = EINVAL;
    return CDirHandle();
  }
  const std::string real = RealName(cur, seg);
  CDirHandle next = OpenChild(cur, real);
  if (!next.Valid() && errno == ENOENT && bCreate) {
    const std::wstring path = PathOf(cur) + Widen(real);
    if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) next = OpenChild(cur, real);
  }
  return next;
}

// Removes the entry itself: a file, or a junction or directory link (never
// what it points to).
void RemoveEntry(const std::wstring& path, DWORD a) {
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (a & FILE_ATTRIBUTE_DIRECTORY)
    RemoveDirectoryW(path.c_str());
  else
    DeleteFileW(path.c_str());
}

void DeleteTree(const CDirHandle& parent, const std::string& name, int depth) {
  if (depth > 256) return;
  const std::wstring parentPath = PathOf(parent);
  if (parentPath.empty()) return;
  {
    CDirHandle dir = OpenChild(parent, name);
    if (!dir.Valid()) return;
    const std::wstring path = PathOf(dir);
    for (const auto& e : ListDirectoryW(path)) {
      if (IsRealDir(e.attributes))
        DeleteTree(dir, Narrow(e.name), depth + 1);
      else
        RemoveEntry(path + e.name, e.attributes);
    }
  }
  // Our own handle shares no deletion: closed before the directory goes.
  RemoveDirectoryW((parentPath + Widen(name)).c_str());
}

}  // namespace installfs

using namespace installfs;

WriteResult CInstallBatch::Add(const RelPath& path, const uint8_t* pData, size_t nLength) {
  if (path.empty() || !IsPlainName(path.back())) return WriteResult::kRefused;
  Dir* d = OpenDir(RelPath(path.begin(), path.end() - 1));
  if (d == nullptr)
    return (errno == ELOOP || errno == ENOTDIR || errno == EINVAL) ? WriteResult::kRefused : WriteResult::kFailed;
  if (!d->bListed) {
    for (auto& n : ListNames(d->h)) d->names.emplace(FoldCase(n), n);
    d->bListed = true;
  }
  const std::string lower = FoldCase(path.back());
  auto it = d->names.find(lower);
  std::string name = it != d->names.end() ? it->second : path.back();
  // A junction or link at the file's own place is replaced by the rename,
  // never written through; a real directory there refuses the file.
  if (!m_batch.Add(d->h, name, pData, nLength)) return WriteResult::kFailed;
  d->names.emplace(lower, name);
  return WriteResult::kOk;
}

void DeleteTreeBelow(const std::string& strInstallDir, const RelPath& dir) {
  if (dir.empty()) return;
  CDirHandle parent = OpenBelow(strInstallDir, RelPath(dir.begin(), dir.end() - 1), false);
  if (!parent.Valid()) return;
  const std::string real = RealName(parent, dir.back());
  if (IsRealDir(AttributesIn(parent, real))) DeleteTree(parent, real, 0);
}

bool ReadFileIn(const CDirHandle& dir, const std::string& strName,
                const std::function<bool(const uint8_t*, size_t)>& sink) {
  if (!dir.Valid() || !IsPlainName(strName)) return false;
  const std::wstring path = DirectoryPathOf(dir);
  if (path.empty()) return false;
  HANDLE h = CreateFileW((path + Widen(strName)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FailWin32();
  CNativeHandle file(reinterpret_cast<NativeHandle>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    DWORD r = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &r, nullptr)) return FailWin32();
    if (r == 0) return true;
    if (!sink(buf.data(), r)) return false;
  }
}

bool ReadFileBelow(const std::string& strInstallDir, const RelPath& path,
                   const std::function<bool(const uint8_t*, size_t)>& sink) {
  if (path.empty()) return false;
  CDirHandle dir = OpenBelow(strInstallDir, RelPath(path.begin(), path.end() - 1), false);
  if (!dir.Valid()) return false;
  return ReadFileIn(dir, RealName(dir, path.back()), sink);
}

}  // namespace veltroy
