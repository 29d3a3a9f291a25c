#include "platform/file_users.h"

namespace veltroy {

std::vector<std::string> ProgramsUsingFile(const std::string&) { return {}; }

}  // namespace veltroy
