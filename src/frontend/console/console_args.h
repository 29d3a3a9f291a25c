// The options that only the console face serves: with any of them the
// window faces stand aside, whatever the desktop offers.
#pragma once

#include <cstring>

namespace veltroy::console {

inline bool AsksForConsole(int argc, char** argv) {
  static const char* const kConsole[] = {"--silent", "--help", "-h", "--version"};
  for (int i = 1; i < argc; ++i) {
    for (const char* pszOption : kConsole) {
      if (argv[i] && std::strcmp(argv[i], pszOption) == 0) return true;
    }
  }
  return false;
}

}  // namespace veltroy::console
