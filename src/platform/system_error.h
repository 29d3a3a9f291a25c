// The system's own text for an error number (errno), as the C library
// words it: English while the program keeps the C locale.
#pragma once

#include <string>

namespace veltroy {

std::string SystemErrorMessage(int nErrno);

}  // namespace veltroy
