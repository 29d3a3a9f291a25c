/*
 * Falls back to the bare number when the C library supplies no text.
 */
#include "platform/system_error.h"

#include <cstring>

namespace veltroy {

std::string SystemErrorMessage(int nErrno) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, nErrno) != 0) return "error " + std::to_string(nErrno);
  return buf;
}

}  // namespace veltroy
