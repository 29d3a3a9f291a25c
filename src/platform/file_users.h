// Which programs hold a file open, for the box that says a file cannot be
// saved: on Windows the Restart Manager knows (RmStartSession,
// RmRegisterResources, RmGetList); POSIX does not lock files against
// replacing, so nothing to name there.
#pragma once

#include <string>
#include <vector>

namespace veltroy {

// The programs' names as the user knows them (their window's application
// name, else the file name); empty when none or when the system cannot say.
std::vector<std::string> ProgramsUsingFile(const std::string& strPath);

}  // namespace veltroy
