// Directory operations on Windows. Moves are write-through when writes are
// durable, so a directory needs no flush of its own.
#include "platform/dir_ops.h"

#include <cerrno>
#include <vector>

#include "platform/durability.h"
#include "platform/install_fs_os.h"
#include "platform/win32_dir.h"
#include "platform/win32_text.h"

namespace veltroy {

namespace {

// The path of name in dir; empty when either cannot be had.
std::wstring In(const CDirHandle& dir, const std::string& name) {
  // The two parts are joined with no separator between them, so this relies on the directory's
  // path already ending in one.
  const std::wstring path = DirectoryPathOf(dir);
  const std::wstring wname = Widen(name);
  if (path.empty() || wname.empty()) return std::wstring();
  return path + wname;
}

// Holds no state. Each operation turns the open directory back into a path through In or
// DirectoryPathOf and calls the Win32 function on that path. An empty path ends the operation
// before any system call, and a failed call returns through FailWin32.
class CWin32DirOps final : public IDirOps {
 public:
  CDirHandle OpenRoot(const std::string& strInstallDir) override { return installfs::OpenRoot(strInstallDir); }
  CDirHandle OpenBelow(const CDirHandle& dir, const RelPath& path, bool bCreate) override {
    return installfs::OpenPath(dir, path, bCreate);
  }

  bool List(const CDirHandle& dir, std::vector<DirEntry>& entries) override {
    const std::wstring path = DirectoryPathOf(dir);
    if (path.empty()) return false;
    for (const auto& e : ListDirectoryW(path)) {
      std::string n = Narrow(e.name);
      // A name that Narrow cannot turn into text is left out of the list, and the listing still
      // succeeds.
      if (n.empty()) continue;
      EntryKind kind = EntryKind::kFile;
      // Tested before the directory bit because a junction carries both: attributes 0x410 (0x400
      // reparse point, 0x10 directory) must give kOther, or a caller would enter it as a
      // directory.
      if (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        kind = EntryKind::kOther;
      else if (e.attributes & FILE_ATTRIBUTE_DIRECTORY)
        kind = EntryKind::kDir;
      // The mode, owner and file id keep their defaults (0, true, 0), so nothing here tells two
      // names of one file apart.
      entries.push_back({std::move(n), kind});
    }
    return true;
  }

  bool IsPlainName(const std::string& strName) override { return installfs::IsPlainName(strName); }

  bool Link(const CDirHandle& fromDir, const std::string& from, const CDirHandle& toDir,
            const std::string& to) override {
    const std::wstring a = In(fromDir, from), b = In(toDir, to);
    if (a.empty() || b.empty()) return false;
    // The new name comes first in this call, the existing file second.
    return CreateHardLinkW(b.c_str(), a.c_str(), nullptr) ? true : FailWin32();
  }

  bool Rename(const CDirHandle& fromDir, const std::string& from, const CDirHandle& toDir,
              const std::string& to) override {
    const std::wstring a = In(fromDir, from), b = In(toDir, to);
    if (a.empty() || b.empty()) return false;
    // Copying is not allowed by these flags, so a move to another volume fails instead of turning
    // into a copy and a delete, which would not be one step.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (DurableWrites() ? MOVEFILE_WRITE_THROUGH : 0);
    return MoveFileExW(a.c_str(), b.c_str(), flags) ? true : FailWin32();
  }

  bool Unlink(const CDirHandle& dir, const std::string& name) override {
    const std::wstring path = In(dir, name);
    if (path.empty()) return false;
    const DWORD a = GetFileAttributesW(path.c_str());
    // A name that is already missing counts as removed; any other failure to read the attributes
    // is an error.
    if (a == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND || FailWin32();
    // A read-only entry goes too, as the clean-up has always removed them.
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    // A junction or directory link is removed itself, never what it points to.
    if (a & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) || FailWin32();
    return DeleteFileW(path.c_str()) || FailWin32();
  }

  bool Create(const CDirHandle& dir, const std::string& name, const std::string& text) override {
    const std::wstring path = In(dir, name);
    if (path.empty()) return false;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FailWin32();
    // Closes h on every return below.
    CNativeHandle file(reinterpret_cast<NativeHandle>(h));
    DWORD w = 0;
    // The count written is compared with the full size, so a text too long for a DWORD fails as
    // well: 4 GiB + 5 bytes would be cut to 5, and 5 is not the size. An empty text skips the
    // write and leaves an empty file.
    if (!text.empty() && (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &w, nullptr) || w != text.size()))
      return FailWin32();
    return true;
  }

  bool MakeDir(const CDirHandle& dir, const std::string& name, unsigned) override {
    const std::wstring path = In(dir, name);
    if (path.empty()) return false;
    return CreateDirectoryW(path.c_str(), nullptr) ? true : FailWin32();
  }

  // No exchange of two directories in one step: the files are put in place
  // one by one.
  CDirHandle OpenParent(const std::string&, std::string&) override {
    errno = ENOSYS;
    return CDirHandle();
  }
  bool Exchange(const CDirHandle&, const std::string&, const std::string&) override {
    errno = ENOSYS;
    return false;
  }

  int FlushFiles(const CDirHandle& dir, const std::vector<std::string>& names, size_t& nFailed) override {
    // Goes in order and stops at the first failure: if the second of three files fails, nFailed is
    // 1 and the third is not flushed. When all succeed, nFailed is left as it was.
    for (size_t i = 0; i < names.size(); ++i) {
      const std::wstring path = In(dir, names[i]);
      // FlushFileBuffers needs a handle with write access, though nothing is written here. A link
      // is opened itself, not its target.
      HANDLE h = path.empty() ? INVALID_HANDLE_VALUE
                              : CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        // The path is checked first because without a CreateFileW call the last error would belong
        // to something earlier.
        if (!path.empty() && GetLastError() == ERROR_FILE_NOT_FOUND) continue;
        nFailed = i;
        return path.empty() ? (errno != 0 ? errno : EINVAL) : ErrnoFromWin32(GetLastError());
      }
      CNativeHandle file(reinterpret_cast<NativeHandle>(h));
      if (!FlushFileBuffers(h)) {
        nFailed = i;
        // The error is read before file closes the handle, so closing cannot change it.
        return ErrnoFromWin32(GetLastError());
      }
    }
    return 0;
  }

  int FlushDir(const CDirHandle&) override { return 0; }
  bool FlushVolume(const CDirHandle&) override { return true; }
};

}  // namespace

IDirOps& SystemDirOps() {
  // Built on the first call and shared by all callers, which works because the object has no
  // state.
  static CWin32DirOps ops;
  return ops;
}

// Windows flushes each move as it is made (write-through): no threads to give.
std::unique_ptr<IDirOps> SystemDirOpsWith(CThreads*) { return std::make_unique<CWin32DirOps>(); }

}  // namespace veltroy
