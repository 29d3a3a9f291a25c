// The wall-clock time of the machine, broken down.
#pragma once

#include <ctime>

namespace veltroy {

// Now, broken down in the local time zone.
std::tm LocalTimeNow();
// t broken down in UTC.
std::tm UtcTime(std::time_t t);

}  // namespace veltroy
