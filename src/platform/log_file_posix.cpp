/*
 * Opens with mode "ae": writes land at the end, and the "e" closes the descriptor on exec.
 */
#include "platform/log_file.h"

#include <cerrno>
#include <cstring>

namespace veltroy {

std::FILE* OpenAppendFile(const std::string& strPath, std::string& strError) {
  std::FILE* f = std::fopen(strPath.c_str(), "ae");
  if (!f) strError = std::strerror(errno);
  return f;
}

}  // namespace veltroy
