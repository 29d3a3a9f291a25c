// Starting the installed main program: made executable, then started
// detached (its own session, standard streams on /dev/null) with its command
// line split into arguments.
#pragma once

#include <string>
#include <vector>

namespace veltroy {

// Splits a command line at blanks; double quotes group (and are removed).
std::vector<std::string> SplitCommandLine(const std::string& strCommandLine);

// Adds execute permission where the file has read permission, then starts
// it with argv[0] = strProgram and the split command line, inheriting the
// environment and the working directory. Returns the child's pid, or -1.
// The child is not waited for here; it is reaped by whoever waits (the
// installer ends right after).
int LaunchDetached(const std::string& strProgram, const std::string& strCommandLine);

}  // namespace veltroy
