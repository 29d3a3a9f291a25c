// One step report of an installer, as it arrives in the dispatcher's query.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace veltroy::stats {

inline constexpr uint32_t kLastStep = 5;
// Our own step beyond the installer's 0..5: the install failed; the report
// carries the error code (the number of the error box) in the field "error".
inline constexpr uint32_t kFailedStep = 6;
inline constexpr size_t kMaxExeNameBytes = 260;
// Report ids ("rid"): hex digits, chosen at random by our installers, so that
// a report sent again (an outbox after a lost answer) is stored once.
inline constexpr size_t kMinReportIdChars = 16;
inline constexpr size_t kMaxReportIdChars = 64;

// What ended a failed install ("kind", only with step 6).
inline constexpr const char* kFailureKinds[] = {"network", "disk-space", "permission", "save-abort",
                                                "decode",  "trust",      "stopped"};

struct InstallReport {
  uint32_t nGroupId = 0;
  uint32_t nProductId = 0;
  std::string strExeName;  // bytes as the installer sent them (percent-decoded)
  uint32_t nStep = 0;
  uint32_t nChannelId = 0;
  uint32_t nTs = 0;            // installer's tick count, milliseconds, wrapping
  uint32_t nError = 0;         // only for kFailedStep
  std::string strReportId;     // lower-case hex, or "" when the installer sent none
  std::string strFailureKind;  // one of kFailureKinds, or "" (only for kFailedStep)
};

using QueryParams = std::multimap<std::string, std::string>;

// Strict unsigned 32-bit decimal: digits only, no sign, no blanks, at most 2^32-1.
std::optional<uint32_t> ParseU32(const std::string& strText);

// Splits a raw query ("a=1&b=x%20y") into decoded fields: '&' separates
// fields, a value is everything after the first '=' of its field, %XX is a
// byte and '+' a space; a '%' not followed by two hex digits is kept.
void ParseQueryString(const std::string& strQuery, QueryParams& params);

// Checks the decoded query parameters of /dispatcher/. On failure strReason
// names the field and the rule; it never quotes the input.
bool ParseReport(const QueryParams& params, InstallReport& report, std::string& strReason);

// Whether an installer file name marks a test build: its upper-cased name
// holds "_T" and the digits right after the first "_T" have a value that is
// not 0 (the installer's own rule for the tag).
bool IsTestBuildName(const std::string& strExeName);

}  // namespace veltroy::stats
