// The time stamp that opens every log line of our programs: RFC 3339 in UTC
// with milliseconds (2026-12-18T22:10:28.123Z), so that the installer's log,
// the server's, the dispatcher's and the system journal can be lined up.
#pragma once

#include <chrono>
#include <string>

namespace veltroy {

std::string LogStamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace veltroy
