#include "platform/system_error.h"

#include <cstring>

namespace veltroy {

std::string SystemErrorMessage(int nErrno) {
  char buf[256];
  // The GNU variant: returns the text, in buf or a static string.
  return strerror_r(nErrno, buf, sizeof buf);
}

}  // namespace veltroy
