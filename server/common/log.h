// One log line per event on standard error, each opened by an RFC 3339 time
// stamp in UTC with milliseconds (2026-12-18T22:10:28.123Z), so that lines of
// the server, the dispatcher and the system journal can be lined up. Lines of
// several threads never interleave.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/log_stamp.h"

namespace veltroy::server {

using veltroy::LogStamp;

// Writes "<stamp> <line>\n" to standard error and flushes it.
inline void LogLine(const std::string& strLine) {
  static std::mutex mutex;
  const std::string strStamp = LogStamp();
  std::lock_guard<std::mutex> lock(mutex);
  std::fprintf(stderr, "%s %s\n", strStamp.c_str(), strLine.c_str());
  std::fflush(stderr);
}

}  // namespace veltroy::server
