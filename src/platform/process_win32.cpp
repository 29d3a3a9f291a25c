// Starting the main program on Windows: CreateProcessW with a command line
// quoted so that the C runtime of the child splits it back into exactly
// these arguments; no console, no inherited handles, a process group of its
// own (a Ctrl+C in the installer's console does not reach it).
#include "platform/process.h"

#include <windows.h>

#include "platform/win32_errno.h"
#include "platform/win32_text.h"

namespace veltroy {

namespace {

// The quoting that CommandLineToArgvW and the C runtime undo.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; ++i) {
    size_t nSlashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++nSlashes;
    }
    if (i == arg.size()) {
      cmd.append(nSlashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"')
      cmd.append(nSlashes * 2 + 1, L'\\');
    else
      cmd.append(nSlashes, L'\\');
    cmd += arg[i];
  }
  cmd += L'"';
}

}  // namespace

bool MakeExecutable(const std::string& strProgram) {
  // Any regular file may be started: there are no permission bits to add.
  const DWORD a = GetFileAttributesW(WidenPath(strProgram).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

long SpawnDetached(const std::string& strProgram, const std::vector<std::string>& args) {
  const std::wstring program = WidenPath(strProgram);
  if (program.empty()) return -1;
  std::wstring cmd;
  AppendQuoted(cmd, program);
  for (const auto& a : args) {
    std::wstring w;
    if (!WidenChecked(a, w)) return -1;
    cmd += L' ';
    AppendQuoted(cmd, w);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                      &pi)) {
    FailWin32();
    return -1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

}  // namespace veltroy
