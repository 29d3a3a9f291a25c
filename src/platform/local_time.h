// The local wall-clock time of the machine.
#pragma once

#include <ctime>

namespace veltroy {

// Now, broken down in the local time zone.
std::tm LocalTimeNow();

}  // namespace veltroy
