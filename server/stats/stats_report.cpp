#include "stats_report.h"

namespace veltroy::stats {

std::optional<uint32_t> ParseU32(const std::string& strText) {
  if (strText.empty()) return std::nullopt;
  uint64_t nValue = 0;
  for (char ch : strText) {
    if (ch < '0' || ch > '9') return std::nullopt;
    nValue = nValue * 10 + static_cast<uint64_t>(ch - '0');
    if (nValue > UINT32_MAX) return std::nullopt;  // checked each digit, so no overflow on long input
  }
  return static_cast<uint32_t>(nValue);
}

namespace {

// Exactly one value for a field: a repeated field is ambiguous, so it is refused.
const std::string* Single(const std::multimap<std::string, std::string>& params, const char* pszName,
                          std::string& strReason) {
  auto range = params.equal_range(pszName);
  if (range.first == range.second) {
    strReason = std::string(pszName) + " is missing";
    return nullptr;
  }
  if (std::next(range.first) != range.second) {
    strReason = std::string(pszName) + " is given more than once";
    return nullptr;
  }
  return &range.first->second;
}

bool Number(const std::multimap<std::string, std::string>& params, const char* pszName, uint32_t& nOut,
            std::string& strReason) {
  const std::string* pValue = Single(params, pszName, strReason);
  if (!pValue) return false;
  auto n = ParseU32(*pValue);
  if (!n) {
    strReason = std::string(pszName) + " must be an unsigned decimal number from 0 to 4294967295";
    return false;
  }
  nOut = *n;
  return true;
}

}  // namespace

bool ParseReport(const std::multimap<std::string, std::string>& params, InstallReport& report, std::string& strReason) {
  const std::string* pAction = Single(params, "action", strReason);
  if (!pAction) return false;
  if (*pAction != "install") {
    strReason = "action must be install";
    return false;
  }
  InstallReport r;
  if (!Number(params, "gid", r.nGroupId, strReason) || !Number(params, "pid", r.nProductId, strReason) ||
      !Number(params, "step", r.nStep, strReason) || !Number(params, "channelid", r.nChannelId, strReason) ||
      !Number(params, "ts", r.nTs, strReason)) {
    return false;
  }
  if (r.nStep > kLastStep) {
    strReason = "step must be from 0 to 5";
    return false;
  }
  const std::string* pExe = Single(params, "exename", strReason);
  if (!pExe) return false;
  if (pExe->empty()) {
    strReason = "exename is empty";
    return false;
  }
  if (pExe->size() > kMaxExeNameBytes) {
    strReason = "exename is longer than 260 bytes";
    return false;
  }
  if (pExe->find('\0') != std::string::npos) {
    strReason = "exename contains a NUL byte";
    return false;
  }
  r.strExeName = *pExe;
  report = std::move(r);
  return true;
}

}  // namespace veltroy::stats
