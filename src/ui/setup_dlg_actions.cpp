// What the dialog does when the user acts: Install (and its validation),
// browse, the exit question; and what it releases when it is destroyed.
#include <new>

#include "install/paths.h"
#include "net/client_socket.h"
#include "platform/ui_texts.h"
#include "ui/setup_dlg.h"

namespace veltroy {

void CSetupDlg::OnOK() {
  if (m_bInstalling) {
    MinimizeToTray();
    ReportStep(5);
    return;
  }
  ReportStep(1);
  StartInstall();
}

void CSetupDlg::StartInstall() {
  SaveControls();
  if (m_strInstallDir.empty()) {
    m_wnd.MessageBox("安装目录不能为空！", "错误", MsgButtons::Ok, MsgIcon::None, kIdOk);
    return;
  }
  // From here on the directory ends with a separator; the flow relies on it.
  if (m_strInstallDir.back() != kPathSep) m_strInstallDir += kPathSep;

  if (DirectoryExists(m_strInstallDir)) {
    if (DirectoryHasEntries(m_strInstallDir) &&
        m_wnd.MessageBox("目录已经存在，是否覆盖！", "提示", MsgButtons::YesNo, MsgIcon::Question, kIdYes) != kIdYes) {
      Detail(Text(UiText::kPickAnotherDirectory));
      return;
    }
  } else if (!CreateDirectoryChain(m_strInstallDir)) {
    AppMessageBox("无法创建安装目录！");
    return;
  }

  CloseSocket();
  if (!m_pServers || m_pServers->empty()) return;
  // Files are streamed into the staging area; without one they are kept in
  // memory until the end, as small installs always could be.
  if (m_staging.Area().IsOpen() || m_staging.Open(m_strInstallDir)) {
    m_reception.SetStaging(&m_staging);
  } else if (m_staging.Busy()) {
    // Its staging area and commit are the other installer's: nothing here is touched.
    ErrorBox(FormatText(UiText::kAnotherInstaller, m_strInstallDir.c_str()));
    PostQuit(-1);
    return;
  }
  if (Connect()) EnterInstallingState();
}

bool CSetupDlg::Connect() {
  try {
    m_pSocket = std::make_unique<CClientSocket>(m_wnd.Loop(), this, m_pServers, m_nCarrier, m_app.PayloadCipher());
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_pSocket->m_connecting = true;
  ServerEntry server = m_pSocket->CurrentServer();
  m_strServer = server.host + ":" + std::to_string(server.port);
  if (!m_pSocket->StartConnect(server.host, server.port)) {
    // The socket stays until the next attempt releases it.
    ShowNetworkError(0, false);
    return false;
  }
  // A server that goes silent ends the install; the clock runs from the
  // connection attempt on.
  m_reception.SetStallMs(m_wnd.StallTimeoutMs());
  m_reception.AwaitServer(Now());
  m_wnd.SetTimer(kStallTimer, kStallTimerMs);
  return true;
}

void CSetupDlg::Reconnect() {
  if (m_bClosing || !m_bInstalling) return;
  CloseSocket();  // the attempt that failed
  m_reception.ReleaseContents();
  m_reception = CReception(m_reception.Settings());
  if (m_staging.Area().IsOpen()) m_reception.SetStaging(&m_staging);
  if (!Connect()) PostQuit(-1);
}

void CSetupDlg::EnterInstallingState() {
  auto show = [this](int nId, bool bShow) {
    if (m_wnd.HasControl(nId)) m_wnd.ShowControl(nId, bShow);
  };
  auto enable = [this](int nId, bool bEnable) {
    if (m_wnd.HasControl(nId)) m_wnd.EnableControl(nId, bEnable);
  };
  show(kIdInstallDir, false);
  show(kIdBrowse, false);
  for (int nId = kIdCarrierLabel; nId <= kIdCarrierOther; ++nId) enable(nId, false);
  show(kIdDirLabel, false);
  show(kIdFileSize, true);
  show(kIdStatus, true);
  show(kIdProgress, true);
  if (m_wnd.HasControl(kIdOkButton)) m_wnd.SetControlText(kIdOkButton, "最小化到托盘");
  m_bInstalling = true;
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
      kIdYes)
    ReportStep(4);
}

void CSetupDlg::OnEndRequested() { ReportStep(4); }

void CSetupDlg::OnDestroy() {
  // A commit still running is let finish (all files or none, never some),
  // and what would follow it no longer runs: the dialog has ended.
  m_commitWorker.Cancel();
  m_wnd.KillTimer(kClosingTimer);
  m_wnd.KillTimer(kStallTimer);
  m_wnd.KillTimer(kRetryTimer);
  // The loop has stopped and no socket report is running: release the
  // socket here rather than through a posted call that may never run.
  if (m_pSocket) {
    m_pSocket->Close();
    m_pSocket.reset();
  }
  CloseSocket();
  // Also when it was never added; the face ignores an unknown icon.
  m_wnd.TrayDelete(kIconId);
  m_reception.ReleaseContents();
  // What arrived of an install that did not complete stays staged: the next
  // run takes it instead of fetching it again.
  m_staging.Close();
}

}  // namespace veltroy
