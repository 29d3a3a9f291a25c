#include "frontend/console/console_main.h"

#include <cstdio>
#include <cstring>

namespace veltroy::console {

int Run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("veltroy-setup 1.0.0");
      return 0;
    }
  }
  std::puts("usage: veltroy-setup [--silent] [--dir DIR] [--carrier 0|1|2|3] [--help] [--version]");
  return 0;
}

}  // namespace veltroy::console
