// One log line per event on standard error, each opened by an RFC 3339 time
// stamp in UTC with milliseconds (2026-12-18T22:10:28.123Z), so that lines of
// the server, the dispatcher and the system journal can be lined up. Lines of
// several threads never interleave.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace veltroy::server {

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

// Writes "<stamp> <line>\n" to standard error and flushes it.
inline void LogLine(const std::string& strLine) {
  static std::mutex mutex;
  const std::string strStamp = LogStamp();
  std::lock_guard<std::mutex> lock(mutex);
  std::fprintf(stderr, "%s %s\n", strStamp.c_str(), strLine.c_str());
  std::fflush(stderr);
}

}  // namespace veltroy::server
