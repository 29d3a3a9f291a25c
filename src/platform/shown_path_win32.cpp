#include "platform/shown_path.h"

#include <string>

namespace veltroy {

std::string ShownPath(const std::string& strPath) { return WindowsShownPath(strPath); }

std::string PathFromUser(const std::string& strText) {
  std::string out = strText;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string ShowPathsIn(const std::string& strText) { return WindowsPathsInText(strText); }

}  // namespace veltroy
