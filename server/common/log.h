// One log line per event on standard error, each opened by an RFC 3339 time
// stamp in UTC with milliseconds (2026-12-18T22:10:28.123Z), so that lines of
// the server, the dispatcher and the system journal can be lined up. Lines of
// several threads never interleave.
//
// Levels: error, warning, info (the default: one line per connection or
// event), debug. --log-level sets the lowest level written; a reload may
// change it while the program runs.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/log_stamp.h"

namespace veltroy::server {

using veltroy::LogStamp;

enum class ELogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

inline std::atomic<int>& LogThreshold() {
  static std::atomic<int> nLevel{static_cast<int>(ELogLevel::kInfo)};
  return nLevel;
}
inline void SetLogLevel(ELogLevel level) { LogThreshold().store(static_cast<int>(level)); }
inline bool LogEnabled(ELogLevel level) { return static_cast<int>(level) <= LogThreshold().load(); }

// "error", "warning", "info", "debug"; false on any other text.
inline bool ParseLogLevel(const std::string& strText, ELogLevel& level) {
  static constexpr const char* kNames[] = {"error", "warning", "info", "debug"};
  for (int i = 0; i < 4; ++i)
    if (strText == kNames[i]) {
      level = static_cast<ELogLevel>(i);
      return true;
    }
  return false;
}

// Writes "<stamp> <line>\n" to standard error and flushes it, when the
// level is at or above the threshold.
inline void LogLine(ELogLevel level, const std::string& strLine) {
  if (!LogEnabled(level)) return;
  static std::mutex mutex;
  const std::string strStamp = LogStamp();
  std::lock_guard<std::mutex> lock(mutex);
  std::fprintf(stderr, "%s %s\n", strStamp.c_str(), strLine.c_str());
  std::fflush(stderr);
}
inline void LogLine(const std::string& strLine) { LogLine(ELogLevel::kInfo, strLine); }

// printf-style LogLine.
__attribute__((format(printf, 2, 3))) inline void LogF(ELogLevel level, const char* pszFormat, ...) {
  if (!LogEnabled(level)) return;
  char sz[2048];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(sz, sizeof sz, pszFormat, args);
  va_end(args);
  LogLine(level, sz);
}

}  // namespace veltroy::server
