// The Restart Manager, loaded when first asked (rstrtmgr.dll is on every
// Windows from Vista on; not importing it keeps the program's imports to
// what it always needs).
#include <windows.h>
// windows.h first: the Restart Manager's header needs its types.
#include <restartmanager.h>

#include <string>

#include "platform/file_users.h"
#include "platform/win32_text.h"

namespace veltroy {
namespace {

// The longest list asked for: a file held by more programs names these.
constexpr UINT kMaxPrograms = 16;

using StartSessionFn = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using EndSessionFn = DWORD(WINAPI*)(DWORD);
using RegisterFn = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
using GetListFn = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, LPDWORD);

struct CRestartManager {
  HMODULE h = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  StartSessionFn start = h ? reinterpret_cast<StartSessionFn>(GetProcAddress(h, "RmStartSession")) : nullptr;
  EndSessionFn end = h ? reinterpret_cast<EndSessionFn>(GetProcAddress(h, "RmEndSession")) : nullptr;
  RegisterFn reg = h ? reinterpret_cast<RegisterFn>(GetProcAddress(h, "RmRegisterResources")) : nullptr;
  GetListFn list = h ? reinterpret_cast<GetListFn>(GetProcAddress(h, "RmGetList")) : nullptr;
  ~CRestartManager() {
    if (h) FreeLibrary(h);
  }
  bool Ready() const { return start && end && reg && list; }
};

}  // namespace

std::vector<std::string> ProgramsUsingFile(const std::string& strPath) {
  std::vector<std::string> names;
  const std::wstring path = WidenPath(strPath);
  if (path.empty()) return names;
  CRestartManager rm;
  if (!rm.Ready()) return names;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start(&session, 0, key) != ERROR_SUCCESS) return names;
  LPCWSTR files[] = {path.c_str()};
  RM_PROCESS_INFO infos[kMaxPrograms] = {};
  UINT nNeeded = 0, nCount = kMaxPrograms;
  DWORD reasons = 0;
  if (rm.reg(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    const DWORD r = rm.list(session, &nNeeded, &nCount, infos, &reasons);
    if (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) {
      for (UINT i = 0; i < nCount && i < kMaxPrograms; ++i) {
        std::string name = Narrow(infos[i].strAppName);
        if (name.empty()) name = "PID " + std::to_string(infos[i].Process.dwProcessId);
        names.push_back(std::move(name));
      }
    }
  }
  rm.end(session);
  return names;
}

}  // namespace veltroy
