// The installer dialog: the program's only window, the listener of the
// client socket and the holder of the install state. Platform-neutral: it
// talks to its window through IWindow only.
//
// Files by concern: setup_dlg.cpp (construction, messages, boxes),
// setup_dlg_init.cpp (initialisation, earlier installation, default
// directory, layout, About), setup_dlg_actions.cpp (Install, browse, exit,
// destruction), setup_dlg_tray.cpp, setup_dlg_web.cpp (step reports, closing),
// setup_dlg_registry.cpp (PublicMode); the install flow: setup_dlg_flow.cpp
// (connection, list request, error boxes), setup_dlg_reply.cpp (replies,
// pacing, progress), setup_dlg_finish.cpp (writing the installation),
// setup_dlg_launch.cpp (desktop shortcut).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/setup_app.h"
#include "install/records.h"
#include "net/client_sink.h"
#include "net/server_list.h"
#include "platform/drives.h"
#include "platform/window.h"
#include "ui/controls.h"
#include "ui/dialog_ids.h"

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

  // CClientSink (the install flow)
  void OnSocketClose(CClientSocket* pSocket, int nCode) override;
  void OnSocketConnect(CClientSocket* pSocket, int nCode) override;
  void OnSocketReady(CClientSocket* pSocket) override;
  bool OnSocketMessage(const uint8_t* pData, int nLength, uint32_t nMsgId) override;
  bool OnSocketMessageBuffer(ByteBuffer& buffer, uint32_t nMsgId) override;
  void OnSocketProgress(uint32_t nFrameId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) override;

  // User actions.
  void StartInstall();
  void MinimizeToTray();

  // Step reports (0..5) and the dispatcher address of one.
  void ReportStep(unsigned nStep);
  std::string ReportUrl(unsigned nStep) const;

  // PublicMode under the configured key; true when it holds the right state.
  bool SetPublicMode(bool bPersonalised);
  // The "_U" tag: found, and then its decimal value (0 without digits).
  void GetUserIdTag(bool& bFound, uint32_t& nUserId) const;

  // The About box's info line.
  std::string AboutInfoText() const;
  // "<product>[ 测试版 ] 安装程序"
  std::string CaptionText() const;

  // The install flow.
  void SendListRequest();
  void CloseSocket();
  void ShowNetworkError(int nCode, bool bEnd);
  // Remembers the server the socket is on ("host:port"), for the error lines.
  void NoteServer(CClientSocket* pSocket);
  std::string m_strServer;
  void ShowStateError(int nCode, bool bEnd);
  bool DecodeContent(uint8_t nMethod, const uint8_t* pData, uint32_t nDataSize, uint32_t nContentSize,
                     std::vector<uint8_t>& content);
  void AdvanceInstall();
  static std::string ServerErrorText(int nCode);
  void FinishInstall();
  std::string ExpandRoot(const std::string& strDir) const;
  void RemoveStaleFiles();
  void PruneDirectory(const std::string& strDir, const std::set<std::string>& kept);
  void DeleteTree(const std::string& strDir);
  void WriteFileList();
  void WriteSetupInfo();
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
  std::vector<FileRecord> m_Files;
  std::vector<DirRecord> m_Dirs;
  std::vector<ExtraRecord> m_Extras;
  int m_nFilesReceived = 0;
  int m_nNextRequest = 0;
  int32_t m_nBytesInFlight = 0;
  std::map<uint32_t, GroupRecord> m_Groups;
  std::map<uint32_t, ProductRecord> m_Products;
  NotifyIconData m_nid;
  bool m_bInstalling = false;
  std::string m_strExeName;
  uint32_t m_nTotalBytes = 0;
  uint32_t m_nReceivedBytes = 0;
  bool m_bClosing = false;
  unsigned m_hIcon = kIconId;

  // Set when the main program was started and step 2 reported: a face
  // without a window tells a completed install by it.
  bool m_bInstallComplete = false;
  // Called when the flow stops without ending the program (a file failed to
  // decode or to be kept in memory, the connection ended with code 0); a
  // face with no user to wait for ends there.
  std::function<void()> m_fnFlowStopped;
  // A line the box does not say (which server, what a code means, the hint
  // after a refused directory): a face with a console prints it. The run
  // log has it in any case.
  std::function<void(const std::string&)> m_fnDetail;
  void Detail(const std::string& strLine);

 private:
  // Saving the received files runs in slices across loop turns, so that the
  // window stays responsive while hundreds of megabytes are written.
  static constexpr size_t kSaveSliceBytes = 16u << 20;
  void SaveReceivedFiles();
  bool HandleReply(const uint8_t* pData, int nLength, ByteBuffer* pBuffer);
  void CompleteInstall();
  size_t m_nSaveIndex = 0;
  bool m_bFinishing = false;  // every file arrived; the finishing sequence runs
  bool m_bCleanupOwned = false;
  // Lets a posted continuation tell whether the dialog still exists.
  std::shared_ptr<int> m_pLife = std::make_shared<int>(0);

  void FindEarlierInstallation();
  bool PickDefaultDirectory();
  void HideWebPanel();
  void EnterInstallingState();
  std::string DesktopFolderPath() const;
};

}  // namespace veltroy
