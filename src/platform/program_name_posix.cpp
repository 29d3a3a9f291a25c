#include "platform/program_name.h"

#include <errno.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <vector>

namespace veltroy {

std::string RunningProgramName() {
  const char* pszPath = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::string strPath = pszPath ? pszPath : program_invocation_name;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  return strPath.substr(strPath.find_last_of('/') + 1);
}

std::string RunningProgramPath() {
  std::vector<char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) break;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 4);
  }
  // Without /proc (an empty root, a container): the path it was executed
  // by, when that names the file (not a name found on PATH).
  const char* pszExec = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  const std::string strExec = pszExec ? pszExec : "";
  if (strExec.find('/') == std::string::npos) return {};
  if (strExec[0] == '/') return strExec;
  if (!getcwd(buf.data(), buf.size())) return {};
  return std::string(buf.data()) + "/" + strExec;
}

}  // namespace veltroy
