/*
 * Splits the process's UTF-16 command line and converts each piece to a string, falling back to
 * the narrow argv when the split fails.
 */
#include "platform/program_args.h"
// windows.h (through win32_text.h) comes before shellapi.h.
#include "platform/win32_text.h"
//
#include <shellapi.h>

namespace veltroy {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
  // The pointers and their strings share one block, so this single call frees both, and only after
  // the last Narrow.
  LocalFree(wide);
  return args;
}

}  // namespace veltroy
