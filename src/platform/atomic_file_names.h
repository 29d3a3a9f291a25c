// The atomic writer's temporary names, shared by its POSIX and Windows forms.
// Internal to src/platform.
#pragma once

#include <string>

namespace veltroy {

constexpr char kWriterTempPrefix[] = ".veltroy-tmp-";

// ".veltroy-tmp-<pid>-<n>": the pid, or 0 when the name is not one of ours.
long WriterTemporaryNamePid(const std::string& name);

}  // namespace veltroy
