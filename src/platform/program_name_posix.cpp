#include "platform/program_name.h"

#include <errno.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <vector>

namespace veltroy {

std::string RunningProgramName() {
  const char* pszPath = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::string strPath = pszPath ? pszPath : program_invocation_name;
  return strPath.substr(strPath.find_last_of('/') + 1);
}

std::string RunningProgramPath() {
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 4);
  }
  return {};
}

}  // namespace veltroy
