// The step reports' outbox file.

#include "install/report_outbox.h"

#include <random>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/home_dir.h"

namespace veltroy {

namespace {

constexpr char kHeader[] = "veltroy-report-outbox 1";

bool Belongs(const std::string& strUrl, const std::string& strPrefix) {
  if (strUrl.empty() || strUrl.size() > CReportOutbox::kMaxUrlBytes) return false;
  if (strPrefix.empty() || strUrl.compare(0, strPrefix.size(), strPrefix) != 0) return false;
  for (unsigned char ch : strUrl)
    if (ch <= 0x20 || ch >= 0x7f) return false;  // our addresses are percent-encoded
  return true;
}

// Oldest first out, until both bounds hold.
void Bound(std::deque<std::string>& reports) {
  size_t nBytes = sizeof kHeader;
  for (const std::string& r : reports) nBytes += r.size() + 1;
  while (!reports.empty() && (reports.size() > CReportOutbox::kMaxReports || nBytes > CReportOutbox::kMaxFileBytes)) {
    nBytes -= reports.front().size() + 1;
    reports.pop_front();
  }
}

}  // namespace

CReportOutbox::CReportOutbox(std::string strPath, std::string strPrefix)
    : m_strPath(std::move(strPath)), m_strPrefix(std::move(strPrefix)) {}

std::string CReportOutbox::DefaultPath(uint32_t nProductId) {
  const std::string strState = StateHomeDirectory();
  if (strState.empty()) return {};
  return strState + "/veltroy/report-outbox-" + std::to_string(nProductId) + ".txt";
}

std::string CReportOutbox::Encode(const std::deque<std::string>& reports) {
  std::string out = std::string(kHeader) + "\n";
  for (const std::string& r : reports) out += r + "\n";
  return out;
}

std::deque<std::string> CReportOutbox::Decode(const std::string& strText, const std::string& strPrefix) {
  std::deque<std::string> reports;
  size_t pos = strText.find('\n');
  if (pos == std::string::npos || strText.compare(0, pos, kHeader) != 0) return reports;
  ++pos;
  while (pos < strText.size()) {
    size_t end = strText.find('\n', pos);
    if (end == std::string::npos) break;  // a last line without its end was cut short
    std::string line = strText.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Belongs(line, strPrefix)) reports.push_back(std::move(line));
    pos = end + 1;
  }
  Bound(reports);
  return reports;
}

void CReportOutbox::Load() {
  m_reports.clear();
  if (m_strPath.empty()) return;
  std::string strText;
  if (ReadFileNoFollow(m_strPath, strText, kMaxFileBytes * 2) != ReadResult::kOk) return;
  m_reports = Decode(strText, m_strPrefix);
}

bool CReportOutbox::Add(const std::string& strUrl) {
  if (m_strPath.empty() || !Belongs(strUrl, m_strPrefix)) return true;
  m_reports.push_back(strUrl);
  Bound(m_reports);
  return Save();
}

bool CReportOutbox::Remove(const std::string& strUrl) {
  if (m_strPath.empty()) return true;
  for (auto it = m_reports.begin(); it != m_reports.end(); ++it) {
    if (*it != strUrl) continue;
    m_reports.erase(it);
    return Save();
  }
  return true;
}

bool CReportOutbox::Save() {
  const size_t slash = m_strPath.find_last_of('/');
  if (slash != std::string::npos && !EnsureDirectory(m_strPath.substr(0, slash))) return false;
  const std::string strText = Encode(m_reports);
  return WriteFileAtomically(m_strPath, strText.data(), strText.size(), FileAccess::kPrivate);
}

std::string NewReportId() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string id;
  for (int i = 0; i < 8; ++i) {
    const unsigned v = random();
    for (int k = 0; k < 4; ++k) id += kHex[(v >> (4 * k)) & 15];
  }
  return id;
}

}  // namespace veltroy
