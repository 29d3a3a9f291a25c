// The time stamp that opens every log line of our programs: RFC 3339 in UTC
// with milliseconds (2026-12-18T22:10:28.123Z), so that the installer's log,
// the server's, the dispatcher's and the system journal can be lined up.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace veltroy {

inline std::string LogStamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace veltroy
