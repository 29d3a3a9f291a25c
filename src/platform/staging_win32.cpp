// The staging area on Windows: the same protocol as on Linux (".part", then
// the plain name once whole) with wide calls in the area's directory.
#include "platform/staging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/install_fs.h"
#include "platform/win32_dir.h"
#include "platform/win32_text.h"

namespace veltroy {

namespace {

constexpr wchar_t kPartSuffix[] = L".part";

// Joins the handle's current path and the name without adding a separator, so the path from
// DirectoryPathOf has to end in one. Empty when either part is empty.
std::wstring InDir(const CDirHandle& dir, const std::string& name) {
  const std::wstring path = DirectoryPathOf(dir);
  const std::wstring wname = Widen(name);
  return path.empty() || wname.empty() ? std::wstring() : path + wname;
}

}  // namespace

CStagingArea::CWriter::CWriter(const CDirHandle& dir, std::string strName, CNativeHandle file, bool bAnonymous)
    : m_dir(dir), m_strName(std::move(strName)), m_file(std::move(file)), m_bAnonymous(bAnonymous) {}

CStagingArea::CWriter::~CWriter() {
  if (m_bDone) return;
  // Create opens the file without sharing, so it cannot be deleted until this handle is closed.
  m_file = CNativeHandle();
  DeleteFileW((InDir(m_dir, m_strName) + kPartSuffix).c_str());
}

bool CStagingArea::CWriter::WriteOut(const uint8_t* q, size_t n) {
  while (n > 0) {
    DWORD w = 0;
    if (!WriteFile(Win32Handle(m_file), q, static_cast<DWORD>(n), &w, nullptr)) return FailWin32();
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    q += w;
    n -= w;
  }
  return true;
}

bool CStagingArea::CWriter::Finish() {
  if (m_nBuffered > 0 && !Flush()) return false;
  // Flushed when it is put in place (CommitStagedFiles), all files at once.
  HANDLE h = reinterpret_cast<HANDLE>(m_file.Release());
  // The unshared handle would block the move below, so it is closed first. Release has already
  // taken it out of m_file, which keeps the destructor from closing it again.
  if (!CloseHandle(h)) return FailWin32();
  const std::wstring name = InDir(m_dir, m_strName);
  // Replaces a finished file of the same name from an earlier run. On failure m_bDone stays false
  // and the ".part" file is deleted by the destructor.
  if (!MoveFileExW((name + kPartSuffix).c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) return FailWin32();
  m_bDone = true;
  return true;
}

std::unique_ptr<CStagingArea::CWriter> CStagingArea::Create(const std::string& strName) {
  // Besides both separators, ':' is refused, because "a.bin:x" would name a second data stream of
  // a.bin instead of a file.
  if (!m_dir.Valid() || strName.empty() || strName.find_first_of("/\\:") != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  const std::wstring part = InDir(m_dir, strName) + kPartSuffix;
  // CREATE_NEW fails when the file exists, so a leftover of an interrupted run has to go first.
  DeleteFileW(part.c_str());
  HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FailWin32();
    return nullptr;
  }
  // The writer keeps a reference to m_dir, not a copy, so it must not outlive this area.
  return std::make_unique<CWriter>(m_dir, strName, CNativeHandle(reinterpret_cast<NativeHandle>(h)));
}

bool DirectoryHoldsOnlyStaging(const std::string& strDir) {
  std::wstring dir = WidenPath(strDir);
  if (dir.empty()) return false;
  if (dir.back() != L'\\') dir += L'\\';
  const DWORD a = GetFileAttributesW(dir.c_str());
  // A directory that does not exist counts as holding nothing; another error, such as denied
  // access, gives false.
  if (a == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
  for (const auto& e : ListDirectoryW(dir))
    if (Narrow(e.name) != CStagingArea::kDirName) return false;
  return true;
}

bool CStagingArea::Read(const std::string& strName, const std::function<bool(const uint8_t*, size_t)>& sink) const {
  if (strName.empty() || strName.find_first_of("/\\:") != std::string::npos) return false;
  return ReadFileIn(m_dir, strName, sink);
}

void CStagingArea::Discard(const std::string& strName) {
  if (!m_dir.Valid() || strName.empty() || strName.find_first_of("/\\:") != std::string::npos) return;
  DeleteFileW(InDir(m_dir, strName).c_str());
}

void CStagingArea::RemoveIfEmpty() {
  if (!m_dir.Valid()) return;
  // The path has to be asked for while the handle is still open.
  const std::wstring path = DirectoryPathOf(m_dir);
  m_dir = CDirHandle();
  // RemoveDirectoryW refuses a directory with entries, which is what keeps staged files for the
  // next run; the result is ignored.
  if (!path.empty()) RemoveDirectoryW(path.c_str());
}

void CStagingArea::Remove() {
  if (!m_dir.Valid()) return;
  // Closed before deleting, since an open handle can keep the directory from going away. The
  // deletion works from the stored install path instead.
  m_dir = CDirHandle();
  DeleteTreeBelow(m_strInstallDir, RelPath{kDirName});
}

}  // namespace veltroy
