// Step reports through the web panel, and the end of the program after a
// final step: the next finished page load, or timer 1001 after 10 s.
#include <cstdio>
#include <string>

#include "platform/run_log.h"
#include "platform/tick.h"
#include "ui/setup_dlg.h"

namespace veltroy {

namespace {

constexpr char kLocalPage[] = "res://sarkelm.exe/bg";
constexpr unsigned kFailedStep = 6;  // ours, beyond the installer's steps 0..5

// The installer's name goes in as it is, but for the bytes that would change
// what the address means or that no address may carry: '&', '#', '%', space,
// '+', control and non-ASCII bytes become %XX.
std::string EscapeQueryValue(const std::string& strText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  for (unsigned char ch : strText) {
    if (ch > 0x20 && ch < 0x7F && ch != '&' && ch != '#' && ch != '%' && ch != '+') {
      strOut += static_cast<char>(ch);
    } else {
      strOut += '%';
      strOut += kHex[ch >> 4];
      strOut += kHex[ch & 15];
    }
  }
  return strOut;
}

}  // namespace

std::string CSetupDlg::ReportUrl(unsigned nStep) const {
  if (!m_app.ReportsSteps()) return kLocalPage;
  uint32_t nTick = m_hooks.fnTickCount ? m_hooks.fnTickCount() : TickCount();
  unsigned nProduct = m_app.m_ProductIds.empty() ? 0u : m_app.m_ProductIds.front();
  char szHead[96];
  std::snprintf(szHead, sizeof szHead,
                "/dispatcher/?action=install&gid=%u&pid=%u&exename=", static_cast<unsigned>(m_app.m_nGroupId),
                nProduct);
  char szTail[96];
  std::snprintf(szTail, sizeof szTail, "&step=%u&channelid=%u&ts=%u", nStep, static_cast<unsigned>(m_app.m_nChannelId),
                static_cast<unsigned>(nTick));
  return "http://" + m_app.StatsHost() + szHead + EscapeQueryValue(m_strExeName) + szTail;
}

bool CSetupDlg::OutboxOn() const {
  // Only our own dispatcher knows report ids; local pages take no reports.
  return m_app.ReportsFailures() && m_app.ReportsSteps();
}

void CSetupDlg::ReportStep(unsigned nStep) {
  std::string strUrl = ReportUrl(nStep);
  if (OutboxOn()) strUrl += "&rid=" + NewReportId();
  RunLog("step " + std::to_string(nStep) + ": " + strUrl);
  if (nStep == 2 || nStep == 4) {
    // An exit while an install runs leaves it incomplete: the status the
    // console gives that end too.
    if (nStep == 4 && m_session.Installing()) m_nEndCode = 1;
    m_wnd.SetTimer(kClosingTimer, kClosingTimerMs);
    m_bClosing = true;
    m_session.SetClosing();
    m_wnd.ShowWindow(ShowCmd::Hide);
  }
  SendReport(strUrl);
}

void CSetupDlg::SendReport(const std::string& strUrl) {
  if (OutboxOn() && !m_pOutbox) {
    const std::string strPrefix = "http://" + m_app.StatsHost() + "/dispatcher/?";
    const uint32_t nProduct = m_app.m_ProductIds.empty() ? 0u : m_app.m_ProductIds.front();
    m_pOutbox = std::make_unique<CReportOutbox>(CReportOutbox::DefaultPath(nProduct), strPrefix);
    m_pOutbox->Load();
    // What earlier runs could not deliver goes first, oldest first; each
    // stays in the outbox until its answer comes.
    const std::deque<std::string> pending = m_pOutbox->Reports();
    if (!pending.empty()) RunLog("sending " + std::to_string(pending.size()) + " earlier reports again");
    for (const std::string& strOld : pending) {
      try {
        m_ctlBrowser.Navigate(strOld);
      } catch (...) {
      }
    }
  }
  if (m_pOutbox && !m_pOutbox->Add(strUrl)) RunLog("cannot keep the report in " + m_pOutbox->Path());
  // A report must never disturb the installer.
  try {
    m_ctlBrowser.Navigate(strUrl);
  } catch (...) {
  }
}

void CSetupDlg::ReportFailure(int nCode, EFailureKind kind) {
  // Steps beyond 0..5 mean nothing to another maker's dispatcher, and local pages take no reports.
  if (!m_app.ReportsFailures() || nCode < 0) return;
  if (!m_app.ReportsSteps()) return;
  SendReport(ReportUrl(kFailedStep) + "&error=" + std::to_string(nCode) + "&kind=" + FailureKindName(kind) +
             "&rid=" + NewReportId());
}

void CSetupDlg::OnReportAnswered(const std::string& strUrl, int nStatus) {
  m_bAnswersKnown = true;
  // Stored (2xx) or refused for good (4xx): done. No answer or 5xx: the
  // next run sends it again.
  if (m_pOutbox && nStatus >= 200 && nStatus < 500) m_pOutbox->Remove(strUrl);
}

void CSetupDlg::OnNavigateComplete2(const std::string& strUrl) {
  // A face that cannot tell the answer: a finished load counts as delivered.
  if (m_pOutbox && !m_bAnswersKnown) m_pOutbox->Remove(strUrl);
  if (m_bClosing) PostQuit(m_nEndCode);
}

void CSetupDlg::OnTimer(unsigned nId) {
  if (nId == kStallTimer) {
    m_session.OnStallTimer();
    return;
  }
  if (nId == kRetryTimer) {
    m_session.OnRetryTimer();
    return;
  }
  if (nId != kClosingTimer) return;
  m_wnd.KillTimer(kClosingTimer);
  PostQuit(m_nEndCode);
}

}  // namespace veltroy
