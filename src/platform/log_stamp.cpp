/*
 * Splits a time point into whole seconds, broken down by UtcTime, and leftover milliseconds, then
 * prints both as one stamp.
 */
#include "platform/log_stamp.h"

#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace veltroy {

std::string LogStamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // 1500 ms gives second 1 here and remainder 500, printed as .500.
  const std::tm tm = UtcTime(static_cast<std::time_t>(ms / 1000));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace veltroy
