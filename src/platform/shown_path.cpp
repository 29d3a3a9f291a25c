#include "platform/shown_path.h"

#include <cctype>
#include <cstring>

namespace veltroy {

std::string WindowsShownPath(const std::string& strPath) {
  std::string out = strPath;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string WindowsPathsInText(const std::string& strText) {
  std::string out = strText;
  bool bInPath = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (bInPath) {
      if (c == '\n' || c == '\r' || std::strchr("\"<>|?*", c))
        bInPath = false;
      else if (c == '/')
        out[i] = '\\';
      continue;
    }
    const bool bLetter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    const bool bWordBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(out[i - 1])) != 0 || out[i - 1] == '_');
    if (bLetter && !bWordBefore && i + 2 < out.size() && out[i + 1] == ':' && out[i + 2] == '/') {
      bInPath = true;
      ++i;
    }
  }
  return out;
}

}  // namespace veltroy
