// The program's own file (GetModuleFileNameW), base name only, so that a
// copy renamed setup_P5356_U77.exe carries its tags.
#include "platform/program_name.h"

#include <string>

#include "platform/win32_text.h"

namespace veltroy {

namespace {

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};  // longer than any Windows path
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::string RunningProgramPath() {
  // A long path comes back as \\?\C:\...; NarrowPath gives our C:/...
  return NarrowPath(ModulePath());
}

std::string RunningProgramName() {
  const std::wstring path = ModulePath();
  const size_t nSlash = path.find_last_of(L"\\/");
  return Narrow(nSlash == std::wstring::npos ? path : path.substr(nSlash + 1));
}

}  // namespace veltroy
