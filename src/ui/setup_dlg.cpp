// Construction of the installer dialog, its modal run, its boxes and the
// transfer between members and controls.
#include "ui/setup_dlg.h"

#include <ctime>

#include "net/client_socket.h"
#include "platform/run_log.h"

namespace veltroy {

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
      m_reception(ReceptionSettings{static_cast<uint32_t>(app.m_nGroupId), app.m_bTestBuild != 0, kDefaultStallMs,
                                    app.m_strTrustPublicKeys, [this] { return ReleaseBasisNow(); },
                                    app.m_strTrustRootKeys, app.m_nTrustThreshold,
                                    std::vector<uint32_t>(app.m_ProductIds.begin(), app.m_ProductIds.end())}) {}

ReleaseBasis CSetupDlg::ReleaseBasisNow() const {
  // Read when the list arrives: the installation in the chosen directory.
  const uint64_t nNow = m_hooks.fnUnixTime ? m_hooks.fnUnixTime() : static_cast<uint64_t>(std::time(nullptr));
  return CReleaseTrust::BasisOf(m_strInstallDir, nNow);
}

CSetupDlg::~CSetupDlg() = default;

int CSetupDlg::DoModal() { return m_wnd.DoModal(*this); }

void CSetupDlg::Detail(const std::string& strLine) {
  RunLog(strLine);
  m_wnd.ReportDetail(strLine);
}

int CSetupDlg::AppMessageBox(const std::string& strText) {
  return m_wnd.MessageBox(strText, m_app.AppTitle(), MsgButtons::Ok, MsgIcon::Warning, kIdOk);
}

int CSetupDlg::ErrorBox(const std::string& strText, MsgButtons buttons, int nDefault) {
  return m_wnd.MessageBox(strText, "错误", buttons, MsgIcon::Error, nDefault);
}

void CSetupDlg::PostQuit(int nCode) { m_wnd.PostQuit(nCode); }

void CSetupDlg::SaveControls() {
  m_strInstallDir = m_wnd.GetControlText(kIdInstallDir);
  int nChecked = m_wnd.GetCheckedRadioButton(kIdCarrierAuto, kIdCarrierOther);
  // With no radio checked the carrier stays what it was: the server list
  // must never be ordered for a carrier that does not exist.
  if (nChecked >= kIdCarrierAuto && nChecked <= kIdCarrierOther) m_nCarrier = nChecked - kIdCarrierAuto;
}

void CSetupDlg::LoadControls() {
  m_wnd.SetControlText(kIdInstallDir, m_strInstallDir);
  if (m_nCarrier >= kCarrierAuto && m_nCarrier <= kCarrierOther)
    m_wnd.CheckRadioButton(kIdCarrierAuto, kIdCarrierOther, kIdCarrierAuto + m_nCarrier);
}

}  // namespace veltroy
