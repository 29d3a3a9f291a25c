// The console face's options that the window faces look at: those only the
// console serves (with any of them the window faces stand aside, whatever
// the desktop offers) and the run log's file.
#pragma once

#include <cstring>
#include <string>

namespace veltroy::console {

inline bool AsksForConsole(int argc, char** argv) {
  static const char* const kConsole[] = {"--silent", "--help", "-h", "--version", "--uninstall"};
  for (int i = 1; i < argc; ++i) {
    for (const char* pszOption : kConsole) {
      if (argv[i] && std::strcmp(argv[i], pszOption) == 0) return true;
    }
  }
  return false;
}

// The file of "--log FILE" or "--log=FILE" (the last one given), which the
// window faces take from the console's options; empty without one.
inline std::string LogFileArgument(int argc, char** argv) {
  std::string strLog;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc && argv[i + 1]) strLog = argv[i + 1];
    if (std::strncmp(argv[i], "--log=", 6) == 0) strLog = argv[i] + 6;
  }
  return strLog;
}

}  // namespace veltroy::console
