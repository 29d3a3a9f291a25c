// The installer dialog: the program's only window, the listener of the
// client socket and the holder of the install. Platform-neutral: it talks to
// its window through IWindow only; the reception of the replies is a
// CReception (src/install) whose effects the dialog carries out.
//
// Files by concern: setup_dlg.cpp (construction, messages, boxes),
// setup_dlg_init.cpp (initialisation, earlier installation, default
// directory, layout, About), setup_dlg_actions.cpp (Install, browse, exit,
// destruction), setup_dlg_tray.cpp, setup_dlg_web.cpp (step reports, closing,
// timers), setup_dlg_registry.cpp (PublicMode); the install flow:
// setup_dlg_flow.cpp (connection, list request, error boxes),
// setup_dlg_reply.cpp (the reception's effects, pacing, progress, stall
// check), setup_dlg_finish.cpp (writing the installation),
// setup_dlg_launch.cpp (desktop shortcut).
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
#include "install/reception.h"
#include "install/records.h"
#include "install/staged_commit.h"
#include "install/staging_store.h"
#include "net/client_sink.h"
#include "net/server_list.h"
#include "platform/drives.h"
#include "platform/install_fs.h"
#include "platform/window.h"
#include "ui/controls.h"
#include "ui/dialog_ids.h"
#include "ui/loop_worker.h"

namespace veltroy {

class CClientSocket;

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
  // Puts the staged files in place (on the dialog's worker thread).
  std::function<StagedCommit(const std::string&, const CDirHandle&, const std::vector<StagedEntry>&)>
      fnCommitStaged;  // null: CommitStagedFiles
};

class CSetupDlg : public IWindowEvents, public CClientSink {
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
  void OnSysCommand(unsigned nId) override;
  long OnTrayNotify(unsigned nIconId, unsigned nMouseMsg) override;
  void OnNavigateComplete2(const std::string& strUrl) override;
  void OnTimer(unsigned nId) override;
  void OnDestroy() override;
  void OnEndRequested() override;
  bool IsInstalling() const override { return m_bInstalling; }

  // CClientSink (the install flow)
  void OnSocketClose(CClientSocket* pSocket, int nCode) override;
  void OnSocketConnect(CClientSocket* pSocket, int nCode) override;
  void OnSocketReady(CClientSocket* pSocket) override;
  bool OnSocketMessage(const uint8_t* pData, int nLength, uint32_t nMsgId) override;
  bool OnSocketMessageBuffer(ByteBuffer& buffer, uint32_t nMsgId) override;
  void OnSocketProgress(uint32_t nFrameId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) override;
  bool WantsReplyStream(uint32_t nMsgId) override;
  bool OnSocketReplyBegin(uint32_t nMsgId, uint32_t nLength) override;
  bool OnSocketReplyData(uint32_t nMsgId, const uint8_t* p, size_t n) override;
  void OnSocketReplyEnd(uint32_t nMsgId, bool bComplete) override;

  // User actions.
  void StartInstall();
  void MinimizeToTray();

  // Step reports (0..5) and the dispatcher address of one.
  void ReportStep(unsigned nStep);
  std::string ReportUrl(unsigned nStep) const;
  // A failed install (the code of its error box), as step 6 to our own dispatcher only.
  void ReportFailure(int nCode);

  // PublicMode under the configured key; true when it holds the right state.
  // pStrWhere, when given, names what could not be written on false.
  bool SetPublicMode(bool bPersonalised, std::string* pStrWhere = nullptr);
  // The "_U" tag: found, and then its decimal value (0 without digits).
  void GetUserIdTag(bool& bFound, uint32_t& nUserId) const;

  // The About box's info line.
  std::string AboutInfoText() const;
  // "<product>[ 测试版 ] 安装程序"
  std::string CaptionText() const;

  // The install flow.
  void SendListRequest();
  void CloseSocket();
  // A new socket on the first server of the list (failing over from there)
  // with the stall clock running; false (the box shown) when it cannot start.
  bool Connect();
  // After a lost connection mid-install: the list again on a new
  // connection; what already arrived is found staged and not fetched again.
  void Reconnect();
  // The connection ended before every file arrived: the box with retry.
  // false when this is no install that can go on (the caller ends it).
  bool OfferRetry(int nCode);
  int m_nRetries = 0;
  void ShowNetworkError(int nCode, bool bEnd);
  void ShowStateError(int nCode, bool bEnd);
  void AdvanceInstall();
  void FinishInstall();
  // One file written on its own, with the box that offers retry, ignore and
  // abort (after an abort the dialog is quitting).
  enum class SaveOutcome { kSaved, kIgnored, kAborted };
  SaveOutcome SaveFileWithRetry(const FileRecord& rec, const std::vector<std::string>& rel);
  bool CreateDesktopShortcut(const std::string& strTarget);
  bool CreateShellLink(const std::string& strLinkPath, const std::string& strTarget, const std::string& strWorkDir,
                       const std::string& strIconPath);

  // Boxes. An application box: the program's title, OK, warning icon. An
  // error box: caption "错误", error icon.
  int AppMessageBox(const std::string& strText);
  int ErrorBox(const std::string& strText, MsgButtons buttons = MsgButtons::Ok, int nDefault = kIdOk);
  // The quit request that ends the modal loop.
  void PostQuit(int nCode);

  // Members and controls in transfer.
  void SaveControls();  // controls -> members
  void LoadControls();  // members -> controls

  IWindow& Window() { return m_wnd; }
  const CSetupApp& App() const { return m_app; }
  // A final step was reported: the program ends with the next page load.
  bool Closing() const { return m_bClosing; }

 private:
  // Tests reach the state through this accessor (tests/support).
  friend struct CSetupDlgTestAccess;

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
  std::unique_ptr<CClientSocket> m_pSocket;
  uint32_t m_nRequestSeq = 65536;
  // Received files are written here as they arrive; it outlives the
  // reception, whose files in progress it holds.
  CStagingStore m_staging;
  CReception m_reception;
  NotifyIconData m_nid;
  bool m_bInstalling = false;
  std::string m_strExeName;
  bool m_bClosing = false;
  unsigned m_hIcon = kIconId;
  std::string m_strServer;  // of the last attempt, "host:port"

  // Saving the received files runs in slices across loop turns, so that the
  // window stays responsive while hundreds of megabytes are written.
  static constexpr size_t kSaveSliceBytes = 16u << 20;
  bool HandleReply(const uint8_t* pData, int nLength, ByteBuffer* pBuffer, uint32_t nMsgId);
  // Carries out what the reception asked for.
  void Apply(const ReceptionEffect& effect);
  void ShowProgress(double dPercent);
  // The flow stops without ending the program; the face hears of it.
  void StopFlow();
  // What the reception checks a signed list against.
  ReleaseBasis ReleaseBasisNow() const;
  // Remembers the server the socket is on ("host:port"), for the lines
  // that name it.
  void NoteServer(CClientSocket* pSocket);
  std::string ServerName() const { return m_strServer.empty() ? "?" : m_strServer; }
  // A line the box does not say (which server, what a code means, the hint
  // after a refused directory): into the run log and to the face.
  void Detail(const std::string& strLine);
  void SaveReceivedFiles();
  void CompleteInstall();
  // The clean-up, the file list and the settings file (on the worker), and
  // the rest of the finishing after them (on the loop).
  struct FinishingFiles;
  static void WriteFinishingFiles(FinishingFiles& job);
  void FinishingFilesWritten(const FinishingFiles& job);
  // Notes the first file of the finishing that could not be written, with
  // the system's reason (errno right after the failed call, or nErr).
  static void NoteWriteFailure(std::optional<InstallOutcome>& failure, const std::string& strFile);
  static void NoteWriteFailure(std::optional<InstallOutcome>& failure, const std::string& strFile, int nErr);
  uint32_t Now() const;
  void CheckStall();
  void StopStallCheck();
  size_t m_nSaveIndex = 0;
  struct SaveState;
  // Puts the staged files in place together, on the worker thread; then
  // (on the loop) the box that offers retry, ignore and abort on a failure,
  // or the rest of the finishing.
  void CommitStaged();
  void StagedCommitted(const StagedCommit& c);
  // The box naming the entry that cannot be written, then the end (nothing was replaced).
  void RefuseRelease(const std::string& strEntry, RefusalReason reason);
  // Every file is in place (or ignored): the finishing goes on.
  void EndSave();
  // The box of a file that could not be saved, with the system's reason
  // under it (errno value nErrno; 0: none given). Its answer.
  int SaveFailedBox(const std::string& strPath, int nErrno);
  std::shared_ptr<SaveState> m_pSave;  // while the files are being saved
  bool m_bFinishing = false;           // every file arrived; the finishing sequence runs
  bool m_bCleanupOwned = false;
  std::optional<InstallOutcome> m_writeFailure;
  // Lets a posted continuation tell whether the dialog still exists.
  std::shared_ptr<int> m_pLife = std::make_shared<int>(0);
  // Runs the finishing's disk work (the commit, the files written after it)
  // off the loop. Last: it goes first, waiting for work that still runs
  // before anything that work uses is released.
  CLoopWorker m_commitWorker{m_wnd.Loop()};

  void FindEarlierInstallation();
  bool PickDefaultDirectory();
  void HideWebPanel();
  void EnterInstallingState();
  std::string DesktopFolderPath() const;
};

}  // namespace veltroy
