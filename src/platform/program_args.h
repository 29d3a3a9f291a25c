// The program's command line as UTF-8 arguments (argv[0] first). On Linux
// that is argv itself; on Windows the UTF-16 command line of the process
// (the narrow argv of the C runtime is in the ANSI code page and loses
// every character outside it).
#pragma once

#include <string>
#include <vector>

namespace veltroy {

std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace veltroy
