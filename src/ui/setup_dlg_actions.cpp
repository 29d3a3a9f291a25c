// What the dialog does when the user acts: Install, browse, the exit
// question; the window while an install runs; and what it releases when it
// is destroyed.
#include "install/paths.h"
#include "ui/setup_dlg.h"

namespace veltroy {

void CSetupDlg::OnOK() {
  if (m_session.Installing()) {
    MinimizeToTray();
    ReportStep(5);
    return;
  }
  ReportStep(1);
  StartInstall();
}

void CSetupDlg::StartInstall() {
  SaveControls();
  if (m_session.Start(m_strInstallDir, m_nCarrier, m_wnd.StallTimeoutMs())) ShowInstallingState(true);
  m_strInstallDir = m_session.InstallDir();
}

void CSetupDlg::ShowInstallingState(bool bInstalling) {
  auto show = [this](int nId, bool bShow) {
    if (m_wnd.HasControl(nId)) m_wnd.ShowControl(nId, bShow);
  };
  auto enable = [this](int nId, bool bEnable) {
    if (m_wnd.HasControl(nId)) m_wnd.EnableControl(nId, bEnable);
  };
  show(kIdInstallDir, !bInstalling);
  show(kIdBrowse, !bInstalling);
  for (int nId = kIdCarrierLabel; nId <= kIdCarrierOther; ++nId) enable(nId, !bInstalling);
  show(kIdDirLabel, !bInstalling);
  show(kIdFileSize, bInstalling);
  show(kIdStatus, bInstalling);
  show(kIdProgress, bInstalling);
  if (m_wnd.HasControl(kIdOkButton)) m_wnd.SetControlText(kIdOkButton, bInstalling ? "最小化到托盘" : "安装");
  m_wnd.ShowInstalling(bInstalling);
}

void CSetupDlg::OnBrowse() {
  SaveControls();
  std::optional<std::string> chosen = m_wnd.BrowseForFolder("请选择 " + m_app.m_strProductName + " 安装目录");
  if (!chosen || chosen->empty()) return;
  std::string strDir = *chosen;
  if (strDir.back() != kPathSep) strDir += kPathSep;
  m_strInstallDir = strDir;
  LoadControls();
}

void CSetupDlg::OnCancel() {
  if (m_wnd.MessageBox("安装尚未完成，您确定要退出安装程序？", "退出", MsgButtons::YesNo, MsgIcon::Question, kIdNo) ==
      kIdYes) {
    if (m_session.Installing() && !m_session.Finishing()) ReportFailure(0, EFailureKind::kStopped);
    ReportStep(4);
  }
}

void CSetupDlg::OnEndRequested() {
  if (m_session.Installing() && !m_session.Finishing()) ReportFailure(0, EFailureKind::kStopped);
  ReportStep(4);
}

void CSetupDlg::OnDestroy() {
  m_wnd.KillTimer(kClosingTimer);
  m_wnd.KillTimer(kStallTimer);
  m_wnd.KillTimer(kRetryTimer);
  m_session.Shutdown();
  // Also when it was never added; the face ignores an unknown icon.
  m_wnd.TrayDelete(kIconId);
}

}  // namespace veltroy
