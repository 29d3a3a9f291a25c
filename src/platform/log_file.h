// Opening the run log's file for appending, by the system's own path rules
// (UTF-16 on Windows). Internal to src/platform.
#pragma once

#include <cstdio>
#include <string>

namespace veltroy {

// nullptr with the system's reason in strError.
std::FILE* OpenAppendFile(const std::string& strPath, std::string& strError);

}  // namespace veltroy
