#include "platform/shown_path.h"

namespace veltroy {

std::string ShownPath(const std::string& strPath) { return strPath; }
std::string PathFromUser(const std::string& strText) { return strText; }
std::string ShowPathsIn(const std::string& strText) { return strText; }

}  // namespace veltroy
