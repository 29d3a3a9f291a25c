/*
 * Takes the path recorded at exec and keeps what follows its last slash.
 */
#include "platform/program_name.h"

#include <errno.h>
#include <sys/auxv.h>

namespace veltroy {

std::string RunningProgramName() {
  const char* pszPath = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::string strPath = pszPath ? pszPath : program_invocation_name;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  return strPath.substr(strPath.find_last_of('/') + 1);
}

}  // namespace veltroy
