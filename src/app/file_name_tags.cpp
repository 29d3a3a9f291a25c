// The tags in the installer's own file name ("_P", "_T", "_U") and the text
// helpers of the configuration.
#include <cstdio>

#include "app/setup_app.h"

namespace veltroy {

void CSetupApp::FindFileNameTag(const char* pszTag, bool& bFound, std::string& strValue, bool bAllowCommas) const {
  // Only the file name counts, upper-cased, so that a lower-case tag matches.
  std::string strName = m_strExeName.substr(m_strExeName.find_last_of('/') + 1);
  // ASCII letters only: the bytes of multi-byte characters stay as they are,
  // whatever the process locale.
  for (char& ch : strName)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  size_t nPos = strName.find(pszTag);
  if (nPos == std::string::npos) {
    bFound = false;
    return;
  }
  bFound = true;
  size_t nStart = nPos + std::char_traits<char>::length(pszTag);
  size_t nEnd = nStart;
  while (nEnd < strName.size() &&
         ((strName[nEnd] >= '0' && strName[nEnd] <= '9') || (bAllowCommas && strName[nEnd] == ',')))
    ++nEnd;
  strValue = strName.substr(nStart, nEnd - nStart);
}

void CSetupApp::SplitString(const std::string& strText, char chSep, std::vector<std::string>& pieces, bool bSkipEmpty) {
  size_t nStart = 0;
  for (;;) {
    size_t nSep = strText.find(chSep, nStart);
    std::string strPiece = strText.substr(nStart, nSep == std::string::npos ? std::string::npos : nSep - nStart);
    if (!strPiece.empty() || !bSkipEmpty) pieces.push_back(std::move(strPiece));
    if (nSep == std::string::npos) break;
    nStart = nSep + 1;
  }
}

std::string CSetupApp::GetProductIdText() const {
  std::string strText;
  for (size_t i = 0; i < m_ProductIds.size(); ++i) {
    char szId[16];
    std::snprintf(szId, sizeof szId, i == 0 ? "%u" : ",%u", static_cast<unsigned>(m_ProductIds[i]));
    strText += szId;
  }
  return strText;
}

int32_t CSetupApp::ParseDecimal(const std::string& strText) {
  size_t i = 0;
  while (i < strText.size() && (strText[i] == ' ' || (strText[i] >= '\t' && strText[i] <= '\r'))) ++i;
  bool bNegative = false;
  if (i < strText.size() && (strText[i] == '+' || strText[i] == '-')) bNegative = strText[i++] == '-';
  // Wraps like a 32-bit accumulator, so no text can overflow the result.
  uint32_t nValue = 0;
  for (; i < strText.size() && strText[i] >= '0' && strText[i] <= '9'; ++i)
    nValue = nValue * 10u + static_cast<uint32_t>(strText[i] - '0');
  if (bNegative) nValue = 0u - nValue;
  return static_cast<int32_t>(nValue);
}

std::string CSetupApp::AppTitle() const {
  size_t nDot = m_strExeName.find_last_of('.');
  return nDot == std::string::npos || nDot == 0 ? m_strExeName : m_strExeName.substr(0, nDot);
}

std::string CSetupApp::StatsHost() const {
  const char* psz = m_config.Constants().pszStatsHost;
  return psz ? psz : "";
}

bool CSetupApp::ReportsFailures() const { return m_config.Constants().bStatsFailures; }

bool CSetupApp::ReportsSteps() const {
  const char* pszGroups = m_config.Constants().pszWebGroups;
  return GroupListHolds(pszGroups ? pszGroups : "13,15", m_nGroupId);
}

}  // namespace veltroy
