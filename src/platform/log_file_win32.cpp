#include "platform/log_file.h"

#include <cerrno>
#include <cstring>

#include "platform/win32_text.h"

namespace veltroy {

std::FILE* OpenAppendFile(const std::string& strPath, std::string& strError) {
  const std::wstring path = WidenPath(strPath);
  // "N": not inherited by the program the installer starts.
  std::FILE* f = path.empty() ? nullptr : _wfopen(path.c_str(), L"abN");
  if (!f) strError = std::strerror(path.empty() ? ENOENT : errno);
  return f;
}

}  // namespace veltroy
