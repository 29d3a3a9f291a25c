#include <cstring>

#include "platform/system_error.h"

namespace veltroy {

std::string SystemErrorMessage(int nErrno) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, nErrno) != 0) return "error " + std::to_string(nErrno);
  return buf;
}

}  // namespace veltroy
