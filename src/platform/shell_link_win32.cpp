// Shell links as real .lnk files, through IShellLinkW and IPersistFile.
#include "platform/shell_link.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>

#include "platform/win32_text.h"

namespace veltroy {

const char kShellLinkSuffix[] = ".lnk";
namespace {

// COM for the calls of one function; left as it was when the thread had it
// already (in any model).
class CComScope {
 public:
  // S_FALSE, for a thread already initialised in this model, counts as success and needs its own
  // CoUninitialize. Only a failure such as RPC_E_CHANGED_MODE leaves m_bOwn false; COM is then in
  // use under the other model and the calls go ahead with it.
  CComScope() : m_bOwn(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~CComScope() {
    if (m_bOwn) CoUninitialize();
  }
  // A copy would call CoUninitialize a second time for one initialisation.
  CComScope(const CComScope&) = delete;
  CComScope& operator=(const CComScope&) = delete;

 private:
  bool m_bOwn;
};

// Holds one COM reference and releases it at the end of the scope. operator& hands out the bare
// slot without releasing what is in it, so each pointer is filled once, while still null.
template <class T>
struct CComPtr {
  T* p = nullptr;
  ~CComPtr() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

}  // namespace

std::vector<std::string> ListShellLinks(const std::string& strFolder) {
  std::vector<std::string> links;
  const std::wstring folder = WidenPath(strFolder);
  if (folder.empty()) return links;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW((folder + L"\\*.lnk").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return links;
  do {
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const std::string name = Narrow(fd.cFileName);
    if (!name.empty()) links.push_back(strFolder + "/" + name);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  std::sort(links.begin(), links.end());
  return links;
}

std::optional<std::string> ReadShellLinkTarget(const std::string& strLinkPath) {
  const std::wstring path = WidenPath(strLinkPath);
  if (path.empty()) return std::nullopt;
  CComScope com;
  CComPtr<IShellLinkW> link;
  CComPtr<IPersistFile> file;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))) ||
      FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) ||
      FAILED(file->Load(path.c_str(), STGM_READ)))
    return std::nullopt;
  // Room for the longest path Windows has, not MAX_PATH.
  std::wstring target(32768, L'\0');
  if (FAILED(link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, SLGP_RAWPATH)) ||
      target[0] == L'\0')
    return std::nullopt;
  target.resize(wcslen(target.c_str()));
  std::string out = NarrowPath(target);
  if (out.empty()) return std::nullopt;
  return out;
}

bool RemoveShellLink(const std::string& strLinkPath) {
  return DeleteFileW(WidenPath(strLinkPath).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool WriteShellLink(const std::string& strLinkPath, const ShellLink& link) {
  std::wstring path, target, dir, icon, name;
  if (!WidenChecked(link.strName, name)) return false;
  path = WidenPath(strLinkPath);
  target = WidenPath(link.strTarget);
  dir = WidenPath(link.strWorkingDir);
  icon = WidenPath(link.strIconPath);
  if (path.empty() || target.empty() || (dir.empty() && !link.strWorkingDir.empty()) ||
      (icon.empty() && !link.strIconPath.empty()))
    return false;
  CComScope com;
  CComPtr<IShellLinkW> shell;
  CComPtr<IPersistFile> file;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&shell))) ||
      FAILED(shell->SetPath(target.c_str())) || FAILED(shell->SetWorkingDirectory(dir.c_str())) ||
      FAILED(shell->SetDescription(name.c_str())) ||
      (!icon.empty() && FAILED(shell->SetIconLocation(icon.c_str(), 0))) ||
      FAILED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))))
    return false;
  // Saved under a temporary name in the same folder, then moved into place.
  const std::wstring temp = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  bool bOk = SUCCEEDED(file->Save(temp.c_str(), TRUE)) &&
             MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!bOk) DeleteFileW(temp.c_str());
  return bOk;
}

}  // namespace veltroy
