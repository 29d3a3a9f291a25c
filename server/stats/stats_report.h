// One step report of an installer, as it arrives in the dispatcher's query.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace veltroy::stats {

inline constexpr uint32_t kLastStep = 5;
inline constexpr size_t kMaxExeNameBytes = 260;

struct InstallReport {
  uint32_t nGroupId = 0;
  uint32_t nProductId = 0;
  std::string strExeName;  // bytes as the installer sent them (percent-decoded)
  uint32_t nStep = 0;
  uint32_t nChannelId = 0;
  uint32_t nTs = 0;  // installer's tick count, milliseconds, wrapping
};

// Strict unsigned 32-bit decimal: digits only, no sign, no blanks, at most 2^32-1.
std::optional<uint32_t> ParseU32(const std::string& strText);

// Checks the decoded query parameters of /dispatcher/. On failure strReason
// names the field and the rule; it never quotes the input.
bool ParseReport(const std::multimap<std::string, std::string>& params, InstallReport& report, std::string& strReason);

}  // namespace veltroy::stats
