/*
 * Breaks times down with localtime_r and gmtime_r, which fill the caller's std::tm instead of a
 * shared static buffer.
 */
#include "platform/local_time.h"

namespace veltroy {

std::tm LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace veltroy
