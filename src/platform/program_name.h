// The running program's own file name, as it was executed: a copy or link
// named setup_P5356_U77 carries its tags.
#pragma once

#include <string>

namespace veltroy {

// The base name of the path the program was executed by (AT_EXECFN).
std::string RunningProgramName();
// The full path of the running program's file (our '/' form); empty when
// the system cannot say.
std::string RunningProgramPath();

}  // namespace veltroy
