// The installer dialog: the program's only window, and the presenter of the
// install. Platform-neutral: it talks to its window through IWindow only;
// the install itself (connection, reception, staging, commit, finishing) is
// a CInstallSession (src/install) whose events the dialog shows and whose
// questions it puts to the user.
//
// Files by concern: setup_dlg.cpp (construction, the session's events,
// boxes), setup_dlg_init.cpp (initialisation, earlier installation, default
// directory, layout, About), setup_dlg_actions.cpp (Install, browse, exit,
// destruction), setup_dlg_tray.cpp, setup_dlg_web.cpp (step reports, closing,
// timers), setup_dlg_registry.cpp (PublicMode), setup_dlg_launch.cpp
// (desktop shortcut).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/setup_app.h"
#include "install/failure_kind.h"
#include "install/install_session.h"
#include "install/report_outbox.h"
#include "net/server_list.h"
#include "platform/drives.h"
#include "platform/install_fs.h"
#include "platform/window.h"
#include "ui/controls.h"
#include "ui/dialog_ids.h"

namespace veltroy {

// The notification-area icon record, as it is filled each time the icon is
// added.
struct NotifyIconData {
  uint32_t cbSize = 88;
  unsigned uId = 0;
  uint32_t uFlags = 0;  // 7: callback message, icon and tip
  unsigned uCallbackMessage = 0;
  unsigned hIcon = 0;
  std::string szTip;  // at most 63 bytes
};

// Platform services the dialog reads; tests replace them.
struct DialogHooks {
  std::function<std::vector<DriveInfo>()> fnListDrives;  // null: ListDrives
  std::function<uint32_t()> fnTickCount;                 // null: TickCount
  std::function<std::string()> fnDesktopFolder;          // null: DesktopFolder
  std::function<uint64_t()> fnUnixTime;                  // null: the local clock (Unix seconds)
  // Puts the staged files in place (on the session's worker thread).
  std::function<StagedCommit(const std::string&, const CDirHandle&, const std::vector<StagedEntry>&)>
      fnCommitStaged;  // null: CommitStagedFiles
};

class CSetupDlg : public IWindowEvents, private IInstallEvents {
 public:
  CSetupDlg(const CSetupApp& app, ServerList* pServers, IWindow& wnd, DialogHooks hooks = {});
  ~CSetupDlg() override;
  CSetupDlg(const CSetupDlg&) = delete;
  CSetupDlg& operator=(const CSetupDlg&) = delete;

  // Runs the dialog modally; returns the quit code.
  int DoModal();

  // IWindowEvents
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  void OnBrowse() override;
  void OnAboutChosen() override { OnSysCommand(kIdmAboutBox); }
  void OnMinimized() override { OnSysCommand(kScMinimize); }
  void OnTrayClick(unsigned nIconId, TrayClick click) override {
    OnTrayNotify(nIconId, click == TrayClick::kLeft ? kWmLButtonUp : kWmRButtonUp);
  }
  // The system command nId (the About entry 16, minimise 61472) and the
  // tray callback's mouse message.
  void OnSysCommand(unsigned nId);
  long OnTrayNotify(unsigned nIconId, unsigned nMouseMsg);
  void OnNavigateComplete2(const std::string& strUrl) override;
  void OnReportAnswered(const std::string& strUrl, int nStatus) override;
  void OnTimer(unsigned nId) override;
  void OnDestroy() override;
  void OnEndRequested() override;
  bool IsInstalling() const override { return m_session.Installing(); }

  // User actions.
  void StartInstall();
  void MinimizeToTray();

  // Step reports (0..5) and the dispatcher address of one.
  void ReportStep(unsigned nStep);
  std::string ReportUrl(unsigned nStep) const;
  // A failed install, as step 6 to our own dispatcher only: what ended it
  // (the code of its error box) and its kind.
  void ReportFailure(int nCode, EFailureKind kind = EFailureKind::kNetwork);
  // Every report to our dispatcher goes through the outbox (report_outbox.h):
  // kept until its answer, sent again by the next run when none came.
  void SendReport(const std::string& strUrl);
  bool OutboxOn() const;

  // PublicMode under the configured key; true when it holds the right state.
  // pStrWhere, when given, names what could not be written on false.
  bool SetPublicMode(bool bPersonalised, std::string* pStrWhere = nullptr);
  // The "_U" tag: found, and then its decimal value (0 without digits).
  void GetUserIdTag(bool& bFound, uint32_t& nUserId) const;

  // The About box's info line.
  std::string AboutInfoText() const;
  // "<product>[ 测试版 ] 安装程序"
  std::string CaptionText() const;

  bool CreateDesktopShortcut(const std::string& strTarget, const std::string& strWorkDir);
  bool CreateShellLink(const std::string& strLinkPath, const std::string& strTarget, const std::string& strWorkDir,
                       const std::string& strIconPath);

  // The quit request that ends the modal loop.
  void PostQuit(int nCode) { m_wnd.PostQuit(nCode); }

  // Members and controls in transfer.
  void SaveControls();  // controls -> members
  void LoadControls();  // members -> controls

  IWindow& Window() { return m_wnd; }
  const CSetupApp& App() const { return m_app; }
  CInstallSession& Session() { return m_session; }
  // A final step was reported: the program ends with the next page load.
  bool Closing() const { return m_bClosing; }

 private:
  // Tests reach the state through this accessor (tests/support).
  friend struct CSetupDlgTestAccess;

  // IInstallEvents
  void OnProgress(double dPercent) override;
  void OnTransferTotal(uint64_t nTotalBytes) override { m_wnd.SetTransferTotal(nTotalBytes); }
  int OnQuestion(const InstallQuestion& q) override;
  void OnDetail(const std::string& strLine) override { m_wnd.ReportDetail(strLine); }
  void OnStatus(const std::string& strText) override;
  void OnStartTimer(SessionTimer timer, uint32_t nMs) override;
  void OnStopTimer(SessionTimer timer) override;
  void OnFailureReport(int nCode, EFailureKind kind) override { ReportFailure(nCode, kind); }
  void OnOutcome(const InstallOutcome& outcome) override;
  void OnEnd(int nQuitCode) override { PostQuit(nQuitCode); }
  void OnStep(unsigned nStep) override { ReportStep(nStep); }
  void OnIdle() override { ShowInstallingState(false); }
  void OnLimitRate(const std::string& strText) override { m_wnd.ShowLimitRate(strText); }

  InstallSettings MakeSettings();

  // Where this dialog lives; not part of the install state.
  const CSetupApp& m_app;
  IWindow& m_wnd;
  DialogHooks m_hooks;

  ServerList* m_pServers;
  CStaticCtrl m_ctlFileSize;
  CStaticCtrl m_ctlStatus;
  CStaticCtrl m_ctlDirLabel;
  CProgressCtrl m_ctlProgress;
  std::string m_strInstallDir;
  CWebBrowser2 m_ctlBrowser;
  int m_nCarrier = kCarrierAuto;
  NotifyIconData m_nid;
  std::string m_strExeName;
  bool m_bClosing = false;
  // The quit code of the outcome once one is known: the closing after the
  // last step ends with it.
  int m_nEndCode = 0;
  unsigned m_hIcon = kIconId;
  std::string m_strStatus;                   // the status control's usual text
  std::unique_ptr<CReportOutbox> m_pOutbox;  // made with the first report
  bool m_bAnswersKnown = false;              // the face tells each report's answer

  void FindEarlierInstallation();
  bool PickDefaultDirectory();
  void HideWebPanel();
  // The window while an install runs (true) or idle again (false).
  void ShowInstallingState(bool bInstalling);
  std::string DesktopFolderPath() const;

  // The install. Last: it goes first, while the window is still there.
  CInstallSession m_session;
};

}  // namespace veltroy
