// The installer's run log (--log FILE): one time-stamped line per step,
// server tried, request and reply (sizes, never contents), box shown and
// error. Without an open log every call is a no-op, so the flow logs freely.
#pragma once

#include <string>

namespace veltroy {

// Opens (appends to) the log. false with the system's reason in strError.
bool OpenRunLog(const std::string& strPath, std::string& strError);
void CloseRunLog();
bool RunLogOpen();
// Writes "<RFC 3339 stamp> <line>\n" and flushes it, so that a crash or a
// kill leaves every line written so far. Line breaks inside become " | ".
void RunLog(const std::string& strLine);

}  // namespace veltroy
