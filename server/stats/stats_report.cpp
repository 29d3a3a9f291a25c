/*
 * Turns an installer's query string into a checked InstallReport. ParseQueryString splits and
 * decodes the text into params, keeping repeated fields, and ParseReport then accepts or refuses
 * the whole set, giving a reason for the first rule broken. Single and Number fetch one field each
 * and write that reason themselves. IsTestBuildName stands apart and judges a report by its file
 * name alone.
 */
#include "stats_report.h"

#include <algorithm>

namespace veltroy::stats {

// Digits only: a sign, a space or empty text is refused, while leading zeros pass, so "007" gives
// 7.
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

// -1 marks a character that is no hex digit; FormDecode tests for it before combining two values.
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A '%' without two hex digits stays as it is: an installer that sends its
// file name unescaped loses nothing.
void FormDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') {
      out += ' ';
    } else if (ch == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // For %2B this is 2 * 16 + 11 = 43, a '+'. Stepping over both digits means the result is not
      // decoded again, so it stays a plus and does not become a space.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += ch;
    }
  }
}

// Exactly one value for a field: a repeated field is ambiguous, so it is refused.
const std::string* Single(const QueryParams& params, const char* pszName, std::string& strReason) {
  // The pointer returned leads into params and holds only as long as that entry does.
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

// nOut is written only on success.
bool Number(const QueryParams& params, const char* pszName, uint32_t& nOut, std::string& strReason) {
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

void ParseQueryString(const std::string& strQuery, QueryParams& params) {
  params.clear();
  std::string_view rest(strQuery);
  std::string strKey, strValue;
  while (!rest.empty()) {
    // Fields are cut before they are decoded, so an escaped %26 or %3D stays part of its value.
    size_t nAmp = rest.find('&');
    std::string_view field = rest.substr(0, nAmp);
    rest = nAmp == std::string_view::npos ? std::string_view() : rest.substr(nAmp + 1);
    if (field.empty()) continue;
    size_t nEq = field.find('=');
    std::string_view key = field.substr(0, nEq);
    // Only the first '=' divides: "a=b=c" gives the value "b=c", and a field without '=' gets an
    // empty value.
    std::string_view value = nEq == std::string_view::npos ? std::string_view() : field.substr(nEq + 1);
    FormDecode(key, strKey);
    FormDecode(value, strValue);
    params.emplace(strKey, strValue);
  }
}

// The fields gather in a local r, so report is untouched unless every check passes.
bool ParseReport(const QueryParams& params, InstallReport& report, std::string& strReason) {
  const std::string* pAction = Single(params, "action", strReason);
  if (!pAction) return false;
  if (*pAction != "install") {
    strReason = "action must be install";
    return false;
  }
  // Every field once, known or not: a repeated field is ambiguous wherever it is.
  for (auto it = params.begin(); it != params.end();) {
    // Equal keys lie next to each other, so a key given once has its upper bound exactly one step
    // on. An unknown field's name is not repeated in the reason.
    auto next = params.upper_bound(it->first);
    if (std::next(it) != next) {
      strReason = "a field is given more than once";
      for (const char* pszKnown :
           {"action", "gid", "pid", "exename", "step", "channelid", "ts", "error", "rid", "kind"}) {
        if (it->first == pszKnown) strReason = std::string(pszKnown) + " is given more than once";
      }
      return false;
    }
    it = next;
  }
  InstallReport r;
  if (!Number(params, "gid", r.nGroupId, strReason) || !Number(params, "pid", r.nProductId, strReason) ||
      !Number(params, "step", r.nStep, strReason) || !Number(params, "channelid", r.nChannelId, strReason) ||
      !Number(params, "ts", r.nTs, strReason)) {
    return false;
  }
  if (r.nStep > kFailedStep) {
    strReason = "step must be from 0 to 5 (or 6 for a failed install)";
    return false;
  }
  // A failed install must bring its error code; with another step the field's mere presence is
  // refused, even as error=0. InsertParams likewise stores nError only for this step and NULL
  // otherwise.
  if (r.nStep == kFailedStep) {
    if (!Number(params, "error", r.nError, strReason)) return false;
  } else if (params.count("error")) {
    strReason = "error goes only with step 6";
    return false;
  }
  // Unlike error, kind may be left out of a failed report.
  if (auto it = params.find("kind"); it != params.end()) {
    if (r.nStep != kFailedStep) {
      strReason = "kind goes only with step 6";
      return false;
    }
    if (std::find(std::begin(kFailureKinds), std::end(kFailureKinds), it->second) == std::end(kFailureKinds)) {
      strReason = "kind must be network, disk-space, permission, save-abort, decode, trust or stopped";
      return false;
    }
    r.strFailureKind = it->second;
  }
  // Optional as well. Lower case gives each id one spelling, so a report sent again with "AB" in
  // place of "ab" still meets the insert's ON CONFLICT check.
  if (auto it = params.find("rid"); it != params.end()) {
    const std::string& id = it->second;
    if (id.size() < kMinReportIdChars || id.size() > kMaxReportIdChars ||
        id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      strReason = "rid must be 16 to 64 hex digits";
      return false;
    }
    r.strReportId = id;
    for (char& ch : r.strReportId)
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Repeats were refused above, so this fails only when exename is missing.
  const std::string* pExe = Single(params, "exename", strReason);
  if (!pExe) return false;
  if (pExe->empty()) {
    strReason = "exename is empty";
    return false;
  }
  // Counts bytes of the decoded name: %C3%A9 is two.
  if (pExe->size() > kMaxExeNameBytes) {
    strReason = "exename is longer than 260 bytes";
    return false;
  }
  // A %00 in the query decodes to this byte.
  if (pExe->find('\0') != std::string::npos) {
    strReason = "exename contains a NUL byte";
    return false;
  }
  r.strExeName = *pExe;
  report = std::move(r);
  return true;
}

// Case is ignored and only the first "_T" counts: "setup_t12.exe" gives 12 and is a test build,
// while "my_tool_T5.exe" stops at the "O" after its first "_T" with 0 and is not.
bool IsTestBuildName(const std::string& strExeName) {
  std::string strName = strExeName;
  for (char& ch : strName)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  size_t nPos = strName.find("_T");
  if (nPos == std::string::npos) return false;
  // The installer reads the digits as a 32-bit number that wraps.
  uint32_t nValue = 0;
  // "_T4294967296" wraps to 0 and so is no test build, like "_T0" or a "_T" without digits.
  for (size_t i = nPos + 2; i < strName.size() && strName[i] >= '0' && strName[i] <= '9'; ++i)
    nValue = nValue * 10u + static_cast<uint32_t>(strName[i] - '0');
  return nValue != 0;
}

}  // namespace veltroy::stats
