// Construction of the installer dialog, its modal run, the session's events
// as the window shows them, and the transfer between members and controls.
#include "ui/setup_dlg.h"

#include <cstdio>

#include "platform/run_log.h"

namespace veltroy {

// Members are initialised in the order the class declares them, with m_session last, so
// MakeSettings and the InstallHooks find m_app and m_hooks ready. The hooks are read from m_hooks
// because the parameter has been moved from.
CSetupDlg::CSetupDlg(const CSetupApp& app, ServerList* pServers, IWindow& wnd, DialogHooks hooks)
    : m_app(app),
      m_wnd(wnd),
      m_hooks(std::move(hooks)),
      m_pServers(pServers),
      m_ctlFileSize(wnd, kIdFileSize),
      m_ctlStatus(wnd, kIdStatus),
      m_ctlDirLabel(wnd, kIdDirLabel),
      m_ctlProgress(wnd, kIdProgress),
      m_ctlBrowser(wnd, kIdWebPanel),
      m_session(wnd.Loop(), pServers, *this, MakeSettings(),
                InstallHooks{m_hooks.fnTickCount, m_hooks.fnUnixTime, m_hooks.fnCommitStaged, {}, {}}) {}

// Runs while the dialog is still being constructed, so it may use only members declared before
// m_session. The callbacks capture this; they stay valid because the session is destroyed before
// the other members.
InstallSettings CSetupDlg::MakeSettings() {
  InstallSettings s;
  s.productIds.assign(m_app.m_ProductIds.begin(), m_app.m_ProductIds.end());
  s.nGroupId = static_cast<uint32_t>(m_app.m_nGroupId);
  s.nChannelId = static_cast<uint32_t>(m_app.m_nChannelId);
  s.bTestBuild = m_app.m_bTestBuild != 0;
  s.strTrustKeys = m_app.m_strTrustPublicKeys;
  s.strTrustRootKeys = m_app.m_strTrustRootKeys;
  s.nTrustThreshold = m_app.m_nTrustThreshold;
  s.strProductName = m_app.m_strProductName;
  s.pThreads = &m_app.Threads();
  s.pPool = &m_app.Pool();
  s.proxyRoute = m_app.m_proxyRoute;
  s.nLimitRate = m_app.m_nLimitRate;
  s.cipher = m_app.PayloadCipher();
  s.strAppTitle = m_app.AppTitle();
  s.strMainExe = m_app.m_strMainExe;
  s.fnCreateShortcut = [this](const std::string& strTarget, const std::string& strDir) {
    return CreateDesktopShortcut(strTarget, strDir);
  };
  bool bFound = false;
  uint32_t nUserId = 0;
  // Has to run before the lambda below, which captures bFound by value.
  GetUserIdTag(bFound, nUserId);
  // On the session's worker: reads only the configuration.
  s.fnSetPublicMode = [this, bFound](std::string* pStrWhere) { return SetPublicMode(bFound, pStrWhere); };
  // A tag without digits gives id 0: public mode still sees it as found, but no launch arguments
  // are set. Id 1234 gives "/LoginType=0 /User=1234 /Pwd=".
  if (bFound && nUserId > 0) {
    char szLine[64];
    std::snprintf(szLine, sizeof szLine, "/LoginType=%d /User=%u /Pwd=", 0, nUserId);
    s.strLaunchArgs = szLine;
  }
  return s;
}

CSetupDlg::~CSetupDlg() = default;

int CSetupDlg::DoModal() { return m_wnd.DoModal(*this); }

int CSetupDlg::OnQuestion(const InstallQuestion& q) {
  return m_wnd.MessageBox(q.strText, q.strCaption, q.buttons, q.icon, q.nDefault);
}

// The text keeps two decimals while the bar drops the fraction: 42.75 shows "42.75%" and position
// 42. From 100 on the text is plain "100%".
void CSetupDlg::OnProgress(double dPercent) {
  char szText[32];
  std::snprintf(szText, sizeof szText, "%.2f%%", dPercent);
  const std::string strPercent = dPercent >= 100.0 ? "100%" : szText;
  m_ctlFileSize.SetWindowText(strPercent);
  m_ctlProgress.SetPos(static_cast<int>(dPercent));
  m_wnd.ShowProgress(strPercent, dPercent);
}

// The control's usual text is saved before the first overwrite, so that an empty strText can
// restore it later. The window itself is told the empty text as it is.
void CSetupDlg::OnStatus(const std::string& strText) {
  if (m_strStatus.empty()) m_strStatus = m_wnd.GetControlText(kIdStatus);
  m_ctlStatus.SetWindowText(strText.empty() ? m_strStatus : strText);
  m_wnd.ShowStatus(strText);
}

// Must choose the same timer numbers as OnStopTimer, or a started timer would not be stopped.
void CSetupDlg::OnStartTimer(SessionTimer timer, uint32_t nMs) {
  m_wnd.SetTimer(timer == SessionTimer::kStall ? kStallTimer : kRetryTimer, nMs);
}

void CSetupDlg::OnStopTimer(SessionTimer timer) {
  m_wnd.KillTimer(timer == SessionTimer::kStall ? kStallTimer : kRetryTimer);
}

void CSetupDlg::OnOutcome(const InstallOutcome& outcome) {
  // The closing after the last step ends with the outcome's status.
  if (outcome.kind == InstallOutcome::Kind::kWriteFailed) m_nEndCode = 1;
  m_wnd.ReportOutcome(outcome);
}

// A directory or carrier chosen through the window itself takes precedence over the controls. The
// carrier is stored as an offset from the first radio: 1020 is saved as 2.
void CSetupDlg::SaveControls() {
  const std::optional<std::string> chosen = m_wnd.ChosenDirectory();
  m_strInstallDir = chosen ? *chosen : m_wnd.GetControlText(kIdInstallDir);
  const std::optional<int> carrier = m_wnd.ChosenCarrier();
  // The window's choice is turned into a radio id too, so it passes the same range check below.
  int nChecked = carrier ? kIdCarrierAuto + *carrier : m_wnd.GetCheckedRadioButton(kIdCarrierAuto, kIdCarrierOther);
  // With no radio checked the carrier stays what it was: the server list
  // must never be ordered for a carrier that does not exist.
  if (nChecked >= kIdCarrierAuto && nChecked <= kIdCarrierOther) m_nCarrier = nChecked - kIdCarrierAuto;
}

// The reverse of SaveControls: carrier 1 checks radio 1019. A carrier out of range leaves the
// radios untouched.
void CSetupDlg::LoadControls() {
  m_wnd.SetControlText(kIdInstallDir, m_strInstallDir);
  m_wnd.ShowDirectory(m_strInstallDir);
  if (m_nCarrier >= kCarrierAuto && m_nCarrier <= kCarrierOther)
    m_wnd.CheckRadioButton(kIdCarrierAuto, kIdCarrierOther, kIdCarrierAuto + m_nCarrier);
}

}  // namespace veltroy
