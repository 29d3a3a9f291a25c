// One install from the Install press to its end, without a window: the
// connection (a CClientSocket), the reception of the replies, the staging
// area, the commit and the finishing. Its state is explicit (State) and it
// tells its presenter what to show through IInstallEvents: progress, a
// question with its answers (the answer is the call's result), a detail
// line, a status line, timers, the step reached and the outcome. The
// presenter hands on the socket's reports (the session is the socket's
// sink) and its timers; nothing of the flow lives in the presenter.
//
// States: kIdle → kConnecting → kOpening → kListing → kReceiving →
// kCommitting → kFinishing → kEnded. kWaitingToRetry after a lost connection
// whose box was answered with 重试 (back to kConnecting when the retry timer
// fires); kStalled while a receiving install has heard nothing of what it
// awaits for kStallNoticeMs (the status says so; back as data comes). kEnded
// carries its EndReason; kIdle again after a stop that leaves the program
// running (a box the user can answer by picking another folder).
//
// Files: install_session.cpp (start, connection, retry, stall),
// install_session_reply.cpp (the reception's effects, pacing, progress),
// install_session_finish.cpp (save, commit, finishing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/failure_kind.h"
#include "install/loop_worker.h"
#include "install/records.h"
#include "install/staged_commit.h"
#include "msg/cipher.h"
#include "net/client_sink.h"
#include "net/proxy_settings.h"
#include "net/server_list.h"
#include "platform/install_fs.h"
#include "platform/window.h"

namespace veltroy {

class CClientSocket;
class CReception;
class CStagingStore;
class CThreads;
class CWorkPool;
struct ReceptionEffect;
struct ReleaseBasis;

// A box the session needs answered: its text, caption, answers, icon and the
// answer given when the user just confirms.
struct InstallQuestion {
  std::string strText;
  std::string strCaption;
  MsgButtons buttons = MsgButtons::Ok;
  MsgIcon icon = MsgIcon::None;
  int nDefault = kIdOk;
};

// The session's timers, run by the presenter's window.
enum class SessionTimer { kStall, kRetry };

class IInstallEvents {
 public:
  virtual ~IInstallEvents() = default;
  // The percentage shown (never less than one shown before in the run).
  virtual void OnProgress(double dPercent) = 0;
  // The bytes the install transfers in all, once the list arrived.
  virtual void OnTransferTotal(uint64_t nTotalBytes) = 0;
  // A box; returns the answer (one of q.buttons').
  virtual int OnQuestion(const InstallQuestion& q) = 0;
  // A line no box says (which server, what happened), for the run log and
  // the face.
  virtual void OnDetail(const std::string& strLine) = 0;
  // The status text under the progress ("" puts back the usual one).
  virtual void OnStatus(const std::string& strText) = 0;
  virtual void OnStartTimer(SessionTimer timer, uint32_t nMs) = 0;
  virtual void OnStopTimer(SessionTimer timer) = 0;
  // A failure report (step 6 with the code and what kind of failure it was)
  // before a box that ends the install, or offers to try again.
  virtual void OnFailureReport(int nCode, EFailureKind kind) = 0;
  // The bandwidth limit of the run, once when the install starts ("bandwidth
  // limit: 2 MiB/s"; also a detail line): a face shows it where it can.
  virtual void OnLimitRate(const std::string& /*strText*/) {}
  // The install ended: its outcome once, then (when the program is to end)
  // the quit code. bQuit false: the program stays (the window back to idle).
  virtual void OnOutcome(const InstallOutcome& outcome) = 0;
  virtual void OnEnd(int nQuitCode) = 0;
  // The finishing is done: the step to report (2), which ends the program.
  virtual void OnStep(unsigned nStep) = 0;
  // The install stopped and the program stays: the window goes back to
  // idle, so that the user can pick another folder.
  virtual void OnIdle() = 0;
};

// What the session needs of the application and the desktop.
struct InstallSettings {
  std::vector<uint32_t> productIds;
  uint32_t nGroupId = 0;
  uint32_t nChannelId = 0;
  bool bTestBuild = false;
  std::string strTrustKeys;
  // trust.root-keys and trust.threshold: the roots a release key's
  // certificate must be signed by, and how many of them.
  std::string strTrustRootKeys;
  uint32_t nTrustThreshold = 1;
  CipherKey cipher;
  std::string strProductName;  // the uninstall entry's name
  // The application's threads and pool (null: the defaults).
  CThreads* pThreads = nullptr;
  CWorkPool* pPool = nullptr;
  // The proxy route of the run and the bandwidth limit (bytes per second,
  // 0: none), handed to each connection.
  ProxyRoute proxyRoute;
  uint64_t nLimitRate = 0;
  std::string strAppTitle;  // the caption of the application's boxes
  std::string strMainExe;   // relative to the install directory
  // Desktop work of the finishing: the shortcut to the main program (false:
  // it could not be made), the PublicMode flag (on the worker thread; false
  // with where it failed), the main program's command line.
  std::function<bool(const std::string& strTarget, const std::string& strDir)> fnCreateShortcut;
  std::function<bool(std::string* pStrWhere)> fnSetPublicMode;
  std::string strLaunchArgs;
};

// Services the session reads; tests replace them.
struct InstallHooks {
  std::function<uint32_t()> fnTickCount;  // null: TickCount
  std::function<uint64_t()> fnUnixTime;   // null: the local clock (Unix seconds)
  // Puts the staged files in place (on the session's worker thread).
  std::function<StagedCommit(const std::string&, const CDirHandle&, const std::vector<StagedEntry>&)>
      fnCommitStaged;                                              // null: CommitStagedFiles
  std::function<bool(const std::string&, uint64_t&)> fnFreeBytes;  // null: the volume's
  std::function<int(const std::string&)> fnProbeWritable;          // null: ProbeWritable
};

class CInstallSession : public CClientSink {
 public:
  enum class State {
    kIdle,
    kConnecting,
    kOpening,
    kListing,
    kReceiving,
    kWaitingToRetry,
    kStalled,
    kCommitting,
    kFinishing,
    kEnded,
  };
  enum class EndReason {
    kNone,
    kComplete,      // written and started
    kNetworkError,  // the connection could not be had or was lost (nCode)
    kFailed,        // the server's data or an error reply ended it
    kRefused,       // the release was refused
    kWriteFailed,   // a file could not be written (also after Abort)
    kStateError,    // nothing to send on
  };
  // After this long without data the status says that the install waits.
  static constexpr uint32_t kStallNoticeMs = 5000;
  // How often the stall clock is looked at.
  static constexpr uint32_t kStallCheckMs = 1000;

  CInstallSession(IEventLoop& loop, ServerList* pServers, IInstallEvents& events, InstallSettings settings,
                  InstallHooks hooks = {});
  ~CInstallSession() override;
  CInstallSession(const CInstallSession&) = delete;
  CInstallSession& operator=(const CInstallSession&) = delete;

  // The Install press with the chosen directory and carrier: the checks of
  // the directory (its boxes), the staging area, the connection. false when
  // no install started (the session stays idle).
  bool Start(const std::string& strDir, int nCarrier, uint32_t nStallMs);
  // The program ends: what runs is let finish, the socket goes, what arrived
  // stays staged for the next run.
  void Shutdown();
  // A final step was reported: the program ends, nothing more is offered.
  void SetClosing() { m_bClosing = true; }

  void OnStallTimer();
  void OnRetryTimer();

  State GetState() const { return m_state; }
  EndReason GetEndReason() const { return m_endReason; }
  bool Installing() const { return m_bInstalling; }
  const std::string& InstallDir() const { return m_strInstallDir; }
  // "host:port" of the last attempt ("host:port through the proxy P" when
  // one carried it), "?" before one.
  std::string ServerName() const;
  // The commit or the finishing runs: the files are all there.
  bool Finishing() const { return m_bFinishing; }
  static const char* StateName(State s);

  // CClientSink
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

 private:
  friend struct CInstallSessionTestAccess;

  // Retry delays: each loss waits longer before the next attempt.
  static constexpr unsigned kRetryFirstMs = 500, kRetryMaxMs = 8000;
  // Saving the received files runs in slices across loop turns.
  static constexpr size_t kSaveSliceBytes = 16u << 20;

  void SetState(State s);
  uint32_t Now() const;
  ReleaseBasis ReleaseBasisNow() const;
  void Detail(const std::string& strLine);
  int Ask(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon, int nDefault);
  int AppBox(const std::string& strText) {
    return Ask(strText, m_settings.strAppTitle, MsgButtons::Ok, MsgIcon::Warning, kIdOk);
  }
  int ErrorBox(const std::string& strText, MsgButtons buttons = MsgButtons::Ok, int nDefault = kIdOk) {
    return Ask(strText, "错误", buttons, MsgIcon::Error, nDefault);
  }
  // The install ends: the outcome (none where the box said everything),
  // then the quit code that one outcome has in every face.
  void End(EndReason reason, const std::optional<InstallOutcome>& outcome);
  // The flow stops and the program stays: back to idle.
  void StopToIdle();

  // Connection.
  bool Connect();
  void Reconnect();
  void CloseSocket();
  void NoteServer(CClientSocket* pSocket);
  bool OfferRetry(int nCode, const std::string& strWhat);
  void NetworkError(int nCode);
  // A proxy's close code (4420..4422) met through a proxy, and why it
  // refused (its own words when it gave them).
  bool ProxyRefused(int nCode) const;
  // The failure report of the connection's failure, once per install.
  void ReportNetworkFailure(int nCode);
  std::string ProxyReasonOf(int nCode) const;
  bool SendRequest(const uint8_t* pBody, size_t nBody, const char* pszWhat);
  void SendListRequest();
  // A directory the session made and nothing was put in: removed again.
  void RemoveMadeDirectory();

  // Reception.
  bool HandleReply(const uint8_t* pData, int nLength, ByteBuffer* pBuffer, uint32_t nMsgId);
  void Apply(const ReceptionEffect& effect);
  void AdvanceInstall();
  // The staging area took no more during the download: 重试 goes on from
  // what is staged, 取消 back to idle.
  void OfferStagingRetry(const std::string& strFailure);
  void ShowProgress(double dPercent);
  void StopStallCheck();
  void CheckStall();

  // Finishing.
  struct SaveState;
  struct FinishingFiles;
  enum class SaveOutcome { kSaved, kIgnored, kAborted };
  void FinishInstall();
  void SaveReceivedFiles();
  SaveOutcome SaveFileWithRetry(const FileRecord& rec, const std::vector<std::string>& rel);
  int SaveFailedBox(const std::string& strPath, int nErrno);
  // The box naming the entry that cannot be written, then the end (nothing
  // was replaced).
  void RefuseRelease(const std::string& strEntry, RefusalReason reason);
  void AbortSave(const std::string& strPath, int nErrno);
  void CommitStaged();
  void StagedCommitted(const StagedCommit& c);
  void EndSave();
  void CompleteInstall();
  static void WriteFinishingFiles(FinishingFiles& job);
  void FinishingFilesWritten(const FinishingFiles& job);
  static void NoteWriteFailure(std::optional<InstallOutcome>& failure, const std::string& strFile);
  static void NoteWriteFailure(std::optional<InstallOutcome>& failure, const std::string& strFile, int nErr);

  IEventLoop& m_loop;
  ServerList* m_pServers;
  IInstallEvents& m_events;
  InstallSettings m_settings;
  InstallHooks m_hooks;

  State m_state = State::kIdle;
  EndReason m_endReason = EndReason::kNone;
  std::string m_strInstallDir;
  int m_nCarrier = 0;
  bool m_bMadeDir = false;
  std::unique_ptr<CClientSocket> m_pSocket;
  uint32_t m_nRequestSeq = 65536;
  std::string m_strServer;
  // The proxy of the last attempt (its display form, no password) and why
  // it refused, when it did.
  std::string m_strProxy, m_strProxyReason;
  int m_nRetries = 0;
  bool m_bNetworkFailureReported = false;
  bool m_bInstalling = false;
  bool m_bClosing = false;
  bool m_bFinishing = false;
  double m_dShown = 0.0;       // the highest percentage shown
  bool m_bQuietShown = false;  // the status says that the install waits
  State m_stateBeforeStall = State::kReceiving;
  // Received files are written here as they arrive; it outlives the
  // reception, whose files in progress it holds.
  std::unique_ptr<CStagingStore> m_pStaging;
  std::unique_ptr<CReception> m_pReception;

  size_t m_nSaveIndex = 0;
  std::shared_ptr<SaveState> m_pSave;
  bool m_bCleanupOwned = false;
  std::optional<InstallOutcome> m_writeFailure;
  std::shared_ptr<int> m_pLife = std::make_shared<int>(0);
  // The finishing's disk work off the loop. Last: it goes first.
  CLoopWorker m_worker{m_loop, m_settings.pThreads};
};

}  // namespace veltroy
