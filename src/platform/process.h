// Starting a program detached from the installer.
#pragma once

#include <string>
#include <vector>

namespace veltroy {

// Adds execute permission where the file has read permission (a regular
// file only: never a link's target). false when it could not.
bool MakeExecutable(const std::string& strProgram);

// Starts strProgram with these arguments (argv[0] is strProgram) in a
// session of its own, standard streams on the null device, signals at
// their defaults, inheriting the environment and working directory. The
// child is not waited for. Its process id, or -1.
long SpawnDetached(const std::string& strProgram, const std::vector<std::string>& args);

}  // namespace veltroy
