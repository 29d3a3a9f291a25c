/*
 * Breaks times down with localtime_s and gmtime_s, which here take the result first and the time
 * second.
 */
#include "platform/local_time.h"

namespace veltroy {

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &now);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace veltroy
