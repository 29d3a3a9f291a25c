// The session's start, its connection (connect, opening frame, list
// request, close), the retry after a lost connection and the stall check.
#include "install/install_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "install/paths.h"
#include "install/reception.h"
#include "install/request.h"
#include "install/staging_store.h"
#include "msg/wire.h"
#include "net/byte_buffer.h"
#include "net/client_socket.h"
#include "net/rate_limit.h"
#include "platform/file_system.h"
#include "platform/run_log.h"
#include "platform/socket_errors.h"
#include "platform/system_error.h"
#include "platform/tick.h"
#include "platform/ui_texts.h"

namespace veltroy {

namespace {

// A WinSock number of the network itself (10000..11999), not one of ours.
bool IsNetworkFailure(int nCode) { return nCode >= 10000 && nCode < 12000; }

}  // namespace

CInstallSession::CInstallSession(IEventLoop& loop, ServerList* pServers, IInstallEvents& events,
                                 InstallSettings settings, InstallHooks hooks)
    : m_loop(loop),
      m_pServers(pServers),
      m_events(events),
      m_settings(std::move(settings)),
      m_hooks(std::move(hooks)),
      m_pStaging(std::make_unique<CStagingStore>(m_settings.pThreads)),
      m_pReception(std::make_unique<CReception>(
          ReceptionSettings{m_settings.nGroupId, m_settings.bTestBuild, kDefaultStallMs, m_settings.strTrustKeys,
                            [this] { return ReleaseBasisNow(); }, m_settings.strTrustRootKeys,
                            m_settings.nTrustThreshold, m_settings.productIds, m_settings.pThreads})) {
  if (m_hooks.fnFreeBytes) m_pStaging->SetFreeBytesQuery(m_hooks.fnFreeBytes);
}

CInstallSession::~CInstallSession() { Shutdown(); }

const char* CInstallSession::StateName(State s) {
  static const char* const kNames[] = {"idle",    "connecting", "opening",   "listing", "receiving", "waiting to retry",
                                       "stalled", "committing", "finishing", "ended"};
  return kNames[static_cast<int>(s)];
}

void CInstallSession::SetState(State s) {
  if (s == m_state) return;
  if (RunLogOpen()) RunLog(std::string("install: ") + StateName(m_state) + " -> " + StateName(s));
  m_state = s;
}

uint32_t CInstallSession::Now() const { return m_hooks.fnTickCount ? m_hooks.fnTickCount() : TickCount(); }

ReleaseBasis CInstallSession::ReleaseBasisNow() const {
  // Read when the list arrives: the installation in the chosen directory.
  const uint64_t nNow = m_hooks.fnUnixTime ? m_hooks.fnUnixTime() : static_cast<uint64_t>(std::time(nullptr));
  return CReleaseTrust::BasisOf(m_strInstallDir, nNow);
}

void CInstallSession::Detail(const std::string& strLine) {
  RunLog(strLine);
  m_events.OnDetail(strLine);
}

int CInstallSession::Ask(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon,
                         int nDefault) {
  return m_events.OnQuestion(InstallQuestion{strText, strCaption, buttons, icon, nDefault});
}

void CInstallSession::End(EndReason reason, const std::optional<InstallOutcome>& outcome) {
  StopStallCheck();
  m_endReason = reason;
  m_bInstalling = false;
  SetState(State::kEnded);
  if (outcome) m_events.OnOutcome(*outcome);
  // One outcome, one status, whichever face runs: a network error -1 (255),
  // anything else that is no complete install 1.
  int nQuit = 0;
  if (reason == EndReason::kNetworkError || reason == EndReason::kFailed)
    nQuit = -1;
  else if (reason != EndReason::kComplete)
    nQuit = 1;
  if (reason != EndReason::kComplete) m_events.OnEnd(nQuit);
}

void CInstallSession::StopToIdle() {
  StopStallCheck();
  CloseSocket();
  m_events.OnOutcome(InstallOutcome{InstallOutcome::Kind::kStopped, 0, {}, {}});
  m_bInstalling = false;
  m_nRetries = 0;
  SetState(State::kIdle);
  m_events.OnIdle();
}

bool CInstallSession::Start(const std::string& strChosen, int nCarrier, uint32_t nStallMs) {
  if (m_bInstalling) return false;
  m_strInstallDir = strChosen;
  m_nCarrier = nCarrier;
  if (m_strInstallDir.empty()) {
    Ask("安装目录不能为空！", "错误", MsgButtons::Ok, MsgIcon::None, kIdOk);
    return false;
  }
  // From here on the directory ends with a separator; the flow relies on it.
  if (m_strInstallDir.back() != kPathSep) m_strInstallDir += kPathSep;

  m_bMadeDir = false;
  if (DirectoryExists(m_strInstallDir)) {
    if (DirectoryHasEntries(m_strInstallDir) &&
        Ask("目录已经存在，是否覆盖！", "提示", MsgButtons::YesNo, MsgIcon::Question, kIdYes) != kIdYes) {
      Detail(Text(UiText::kPickAnotherDirectory));
      return false;
    }
  } else {
    errno = 0;
    if (!CreateDirectoryChain(m_strInstallDir)) {
      const int nErr = errno;
      AppBox("无法创建安装目录！\n" + (nErr != 0 ? SystemErrorText(nErr) : std::string(m_strInstallDir)));
      return false;
    }
    m_bMadeDir = true;
  }
  // A folder that takes no file is found now, before anything is fetched
  // (a process short of descriptors or memory says nothing of the folder).
  const int nErr = m_hooks.fnProbeWritable ? m_hooks.fnProbeWritable(m_strInstallDir) : ProbeWritable(m_strInstallDir);
  if (nErr != 0 && nErr != EMFILE && nErr != ENFILE && nErr != ENOMEM) {
    char szText[1024];
    std::snprintf(szText, sizeof szText, "保存文件(%s)失败，请关闭使用该文件的程序，再试。", m_strInstallDir.c_str());
    ErrorBox(std::string(szText) + "\n" + SystemErrorText(nErr));
    RemoveMadeDirectory();
    return false;
  }

  CloseSocket();
  if (!m_pServers || m_pServers->empty()) return false;
  if (m_settings.nLimitRate != 0) {
    const std::string strLimit = FormatText(UiText::kLimitRate, FormatRate(m_settings.nLimitRate).c_str());
    Detail(strLimit);
    m_events.OnLimitRate(strLimit);
  }
  // An earlier attempt of this window (stopped, another folder picked now)
  // leaves nothing behind: a new reception, and the staging area of the
  // folder chosen now (what the earlier one staged stays there).
  if (m_pReception->Over() || !m_pReception->Files().empty()) {
    m_pReception->ReleaseContents();
    m_pReception = std::make_unique<CReception>(m_pReception->Settings());
    m_pStaging->Close();
    m_pStaging = std::make_unique<CStagingStore>(m_settings.pThreads);
    if (m_hooks.fnFreeBytes) m_pStaging->SetFreeBytesQuery(m_hooks.fnFreeBytes);
  }
  // Files are streamed into the staging area; without one they are kept in
  // memory until the end, as small installs always could be.
  if (m_pStaging->Area().IsOpen() || m_pStaging->Open(m_strInstallDir)) {
    m_pReception->SetStaging(m_pStaging.get());
  } else if (m_pStaging->Busy()) {
    // Its staging area and commit are the other installer's: nothing here is touched.
    ErrorBox(FormatText(UiText::kAnotherInstaller, m_strInstallDir.c_str()));
    End(EndReason::kFailed, std::nullopt);
    return false;
  }
  m_pReception->SetStallMs(nStallMs);
  m_nRetries = 0;
  m_bNetworkFailureReported = false;
  m_dShown = 0.0;
  m_endReason = EndReason::kNone;
  m_bInstalling = true;
  if (!Connect()) {
    if (m_bInstalling) {
      m_bInstalling = false;
      SetState(State::kIdle);
    }
    return false;
  }
  return true;
}

bool CInstallSession::Connect() {
  try {
    m_pSocket =
        std::make_unique<CClientSocket>(m_loop, this, m_pServers, m_nCarrier, m_settings.cipher, m_settings.pPool);
    m_pSocket->SetThreads(m_settings.pThreads);
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_pSocket->SetProxyRoute(m_settings.proxyRoute);
  m_pSocket->SetLimitRate(m_settings.nLimitRate);
  m_pSocket->m_connecting = true;
  ServerEntry server = m_pSocket->CurrentServer();
  m_strServer = server.host + ":" + std::to_string(server.port);
  SetState(State::kConnecting);
  if (!m_pSocket->StartConnect(server.host, server.port)) {
    // Nothing was even tried (no descriptor, say): the box, and the window
    // stays for another attempt. The socket stays until that attempt
    // releases it.
    Detail(FormatText(UiText::kNetworkErrorDetail, 0, ServerName().c_str(), NetworkErrorWords(0).c_str()));
    AppBox("网络错误(0)，请检查您的网络。");
    return false;
  }
  // A server that goes silent ends the install; the clock runs from the
  // connection attempt on.
  m_pReception->AwaitServer(Now());
  m_events.OnStartTimer(SessionTimer::kStall, kStallCheckMs);
  return true;
}

void CInstallSession::Reconnect() {
  if (m_bClosing || !m_bInstalling) return;
  CloseSocket();  // the attempt that failed
  m_pReception->ReleaseContents();
  m_pReception = std::make_unique<CReception>(m_pReception->Settings());
  if (m_pStaging->Area().IsOpen()) m_pReception->SetStaging(m_pStaging.get());
  if (!Connect() && m_state != State::kEnded)
    End(EndReason::kNetworkError, InstallOutcome{InstallOutcome::Kind::kNetworkError, 0, {}, {}});
}

void CInstallSession::OnRetryTimer() {
  m_events.OnStopTimer(SessionTimer::kRetry);
  if (m_state == State::kWaitingToRetry) Reconnect();
}

void CInstallSession::CloseSocket() {
  if (!m_pSocket) return;
  m_pSocket->Close();
  // The socket may be reporting to us right now and touch itself after we
  // return: free it only once the current notification has finished.
  std::shared_ptr<CClientSocket> pDoomed(m_pSocket.release());
  m_loop.Post([pDoomed]() mutable { pDoomed.reset(); });
}

void CInstallSession::NoteServer(CClientSocket* pSocket) {
  CClientSocket* p = pSocket != nullptr ? pSocket : m_pSocket.get();
  if (p == nullptr) return;
  const ServerEntry server = p->CurrentServer();
  if (!server.host.empty()) m_strServer = server.host + ":" + std::to_string(server.port);
  m_strProxy = p->CurrentProxy().Enabled() ? p->CurrentProxy().Display() : std::string();
  m_strProxyReason = p->ProxyReason();
}

std::string CInstallSession::ServerName() const {
  if (m_strServer.empty()) return "?";
  if (m_strProxy.empty()) return m_strServer;
  return FormatText(UiText::kThroughProxy, m_strServer.c_str(), m_strProxy.c_str());
}

void CInstallSession::ReportNetworkFailure(int nCode) {
  // One install counts once: the retry boxes of a server that stays away
  // (three in a silent run) report its first failure only.
  if (m_bNetworkFailureReported) return;
  m_bNetworkFailureReported = true;
  m_events.OnFailureReport(nCode, EFailureKind::kNetwork);
}

bool CInstallSession::ProxyRefused(int nCode) const { return IsProxyCloseCode(nCode) && !m_strProxy.empty(); }

std::string CInstallSession::ProxyReasonOf(int nCode) const {
  return m_strProxyReason.empty() ? NetworkErrorWords(nCode) : m_strProxyReason;
}

void CInstallSession::RemoveMadeDirectory() {
  // Only what this run made and left empty: an empty staging area goes
  // first, one that holds files stays for the next run.
  if (m_bMadeDir) {
    m_pReception->ReleaseContents();
    m_pStaging->Close();
    m_pStaging->Unlock();
    if (!DirectoryHasEntries(m_strInstallDir)) RemoveEmptyDirectory(m_strInstallDir);
  }
  m_bMadeDir = false;
}

void CInstallSession::OnSocketClose(CClientSocket* pSocket, int nCode) {
  NoteServer(pSocket);
  // Release first: the box below runs a nested loop in which the socket
  // must no longer report anything.
  CloseSocket();
  // Every file has arrived and is being saved: the finishing needs no
  // connection, so its end stops nothing.
  if (m_bFinishing) return;
  StopStallCheck();
  const std::string strWhat = nCode == 0 ? FormatText(UiText::kConnectionEnded, ServerName().c_str())
                                         : FormatText(UiText::kNetworkErrorDetail, nCode, ServerName().c_str(),
                                                      NetworkErrorWords(nCode).c_str());
  if (OfferRetry(nCode, strWhat)) return;
  if (nCode != 0) {
    NetworkError(nCode);
  } else if (m_bInstalling && !m_bClosing) {
    Detail(strWhat);
    StopToIdle();
  }
}

bool CInstallSession::OfferRetry(int nCode, const std::string& strWhat) {
  // Only an install under way that was not stopped or ended on purpose: the
  // connection could not be had, or its list arrived and files are missing.
  // At the start only a network's own failure (a server down or
  // unreachable, a reset, a time-out) may pass; a server that is no
  // installation server (4401..4410) or ended the connection stays an error.
  const bool bStarting = m_state == State::kConnecting || m_state == State::kOpening || m_state == State::kListing;
  const bool bUnderWay = m_nRetries > 0 || (bStarting && IsNetworkFailure(nCode)) ||
                         (!m_pReception->Files().empty() && !m_pReception->Complete());
  if (!m_bInstalling || m_bClosing || m_bFinishing || !bUnderWay || m_pReception->Halted()) return false;
  // A refused proxy password stays refused: its own box ends the install.
  if (nCode == kCloseProxyAuth) return false;
  // The box says only the code; the detail says where and what. A proxy's
  // refusal is not the network's: both name the proxy and say why (the
  // retry may find it willing again).
  const bool bProxy = ProxyRefused(nCode);
  const std::string strReason = bProxy ? ProxyReasonOf(nCode) : std::string();
  const std::string strLine = bProxy ? FormatText(UiText::kProxyRefusedDetail, m_strProxy.c_str(), m_strServer.c_str(),
                                                  strReason.c_str(), nCode)
                                     : strWhat;
  Detail(strLine);
  m_events.OnStatus(strLine);
  char szText[128];
  std::snprintf(szText, sizeof szText, "网络错误(%d)，请检查您的网络。", nCode);
  const std::string strText =
      bProxy ? FormatText(UiText::kProxyRefusedBox, m_strProxy.c_str(), strReason.c_str()) : std::string(szText);
  ReportNetworkFailure(nCode);
  const int nAnswer = Ask(strText, m_settings.strAppTitle, MsgButtons::RetryCancel, MsgIcon::Warning, kIdRetry);
  if (nAnswer != kIdRetry || m_bClosing) {
    RemoveMadeDirectory();
    End(EndReason::kNetworkError, InstallOutcome{InstallOutcome::Kind::kNetworkError, nCode, {}, {}});
    return true;
  }
  const unsigned nWait = std::min<unsigned>(kRetryMaxMs, kRetryFirstMs << std::min(m_nRetries, 4));
  ++m_nRetries;
  SetState(State::kWaitingToRetry);
  m_events.OnStartTimer(SessionTimer::kRetry, nWait);
  return true;
}

void CInstallSession::NetworkError(int nCode) {
  char szText[128];
  std::snprintf(szText, sizeof szText, "网络错误(%d)，请检查您的网络。", nCode);
  std::string strWhat =
      FormatText(UiText::kNetworkErrorDetail, nCode, ServerName().c_str(), NetworkErrorWords(nCode).c_str());
  std::string strText = szText;
  if (ProxyRefused(nCode)) {
    // Not the network's fault: which proxy refused and why, said as such.
    const std::string strReason = ProxyReasonOf(nCode);
    strWhat =
        FormatText(UiText::kProxyRefusedDetail, m_strProxy.c_str(), m_strServer.c_str(), strReason.c_str(), nCode);
    strText = FormatText(UiText::kProxyRefusedBox, m_strProxy.c_str(), strReason.c_str());
  }
  Detail(strWhat);
  m_events.OnStatus(strWhat);
  // Sent before the box: the page loads while the user reads it.
  ReportNetworkFailure(nCode);
  AppBox(strText);
  RemoveMadeDirectory();
  End(EndReason::kNetworkError, InstallOutcome{InstallOutcome::Kind::kNetworkError, nCode, {}, {}});
}

void CInstallSession::OnSocketConnect(CClientSocket* pSocket, int nCode) {
  NoteServer(pSocket);
  if (nCode != 0) {
    StopStallCheck();
    const std::string strWhat =
        FormatText(UiText::kNetworkErrorDetail, nCode, ServerName().c_str(), NetworkErrorWords(nCode).c_str());
    if (!OfferRetry(nCode, strWhat)) NetworkError(nCode);
    return;
  }
  if (pSocket == nullptr || !m_pSocket) return;
  // Connected: the server's opening frame is awaited now.
  SetState(State::kOpening);
  m_pReception->AwaitServer(Now());
  RunLog("connected to " + m_strServer + ", sending the opening frame");
  m_pSocket->SetFrameSize(2, 4096);
  std::vector<uint8_t> frame = BuildOpeningFrame(m_settings.productIds, NowLocalStamp());
  ByteBuffer buffer = ByteBuffer::CopyOf(frame.data(), frame.size());
  // On failure the frame stays ours and is freed here; the server then never
  // answers and the connection's end is reported as usual.
  if (buffer) m_pSocket->SendControlFrame(buffer);
}

void CInstallSession::OnSocketReady(CClientSocket* pSocket) {
  if (pSocket != nullptr) SendListRequest();
}

bool CInstallSession::SendRequest(const uint8_t* pBody, size_t nBody, const char* pszWhat) {
  if (!m_pSocket) return false;
  ++m_nRequestSeq;
  if (RunLogOpen())
    RunLog("request " + std::to_string(m_nRequestSeq) + ": " + pszWhat + ", " + std::to_string(nBody) + " bytes");
  return m_pSocket->SendMsg(pBody, static_cast<uint32_t>(nBody), wire::kInstallerKind, m_nRequestSeq, 2, false, false,
                            false);
}

void CInstallSession::SendListRequest() {
  if (!m_pSocket) return;
  const auto body = BuildListRequest();
  if (!SendRequest(body.data(), body.size(), "file list")) {
    AppBox("发送请求失败。");
    End(EndReason::kStateError, InstallOutcome{InstallOutcome::Kind::kNetworkError, 0, {}, {}});
    return;
  }
  SetState(State::kListing);
  m_pReception->AwaitReply(m_nRequestSeq, Now());
}

void CInstallSession::StopStallCheck() {
  m_pReception->StopWaiting();
  m_events.OnStopTimer(SessionTimer::kStall);
  if (m_bQuietShown) m_events.OnStatus("");
  m_bQuietShown = false;
}

void CInstallSession::OnStallTimer() { CheckStall(); }

void CInstallSession::Shutdown() {
  // A commit still running is let finish (all files or none, never some),
  // and what would follow it no longer runs.
  m_worker.Cancel();
  // The loop has stopped and no socket report is running: release the
  // socket here rather than through a posted call that may never run.
  if (m_pSocket) {
    m_pSocket->Close();
    m_pSocket.reset();
  }
  m_pReception->ReleaseContents();
  // What arrived of an install that did not complete stays staged: the next
  // run takes it instead of fetching it again.
  m_pStaging->Close();
}

}  // namespace veltroy
