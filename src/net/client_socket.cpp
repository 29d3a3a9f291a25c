// The installer's socket: server order and failover, the check of the
// server's opening frame, and the reports to the install flow.

#include "net/client_socket.h"

#include <algorithm>

#include "msg/wire.h"
#include "platform/run_log.h"
#include "platform/socket_errors.h"
#include "platform/ui_texts.h"

namespace veltroy {

using namespace wire;

CClientSocket::CClientSocket(IEventLoop& loop, CClientSink* pSink, ServerList* pServers, int nCarrier, CipherKey cipher,
                             CWorkPool* pPool)
    : CMsgSocket(loop, std::move(cipher), pPool), m_sink(pSink), m_servers(pServers) {
  // The frame reader takes one receive per notification (header, then body);
  // while the stream keeps filling its buffers, let the notifications follow
  // back to back instead of asking poll in between.
  SetReceiveBurst(kReceiveBurst);
  if (m_servers == nullptr || nCarrier == kCarrierAuto) return;
  // Stable partition in place: the chosen carrier's servers first, each group
  // in its previous order. The list is shared, so the order persists.
  auto& list = *m_servers;
  size_t k = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].carrier != nCarrier) continue;
    std::rotate(list.begin() + static_cast<std::ptrdiff_t>(k), list.begin() + static_cast<std::ptrdiff_t>(i),
                list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    ++k;
  }
}

CClientSocket::~CClientSocket() {
  EndTunnelPhase();
  StopLimitTimer();
}

ServerEntry CClientSocket::CurrentServer() const {
  if (m_servers == nullptr || m_serverIndex < 0 || static_cast<size_t>(m_serverIndex) >= m_servers->size()) return {};
  return (*m_servers)[m_serverIndex];
}

bool CClientSocket::BeginAttempt(const std::string& host, unsigned port, int& nError) {
  EndTunnelPhase();
  m_strProxyReason.clear();
  m_proxy = m_proxyRoute.For(host);
  if (m_proxy.Enabled()) {
    RunLog("connecting to " + host + ":" + std::to_string(port) + " through the proxy " + m_proxy.Display());
  } else {
    RunLog("connecting to " + host + ":" + std::to_string(port));
  }
  if (!Create(0, 63, nullptr)) {
    nError = GetLastError();
    return false;
  }
  m_strTunnelHost = host;
  m_nTunnelPort = port;
  // Our platform always delivers the outcome through OnConnect, also for a
  // connect that completed at once, so that counts as started too.
  if (m_proxy.Enabled() ? Connect(m_proxy.host, m_proxy.port) : Connect(host, port)) return true;
  nError = GetLastError();
  if (nError == kWsaEWouldBlock) return true;
  Close();
  return false;
}

bool CClientSocket::StartConnect(const std::string& host, unsigned port, int* pError) {
  int err = 0;
  if (BeginAttempt(host, port, err)) return true;
  if (pError != nullptr) *pError = err;
  return false;
}

void CClientSocket::FailOver(int nErrorCode) {
  const int last = m_servers == nullptr ? 0 : static_cast<int>(m_servers->size()) - 1;
  for (;;) {
    if (m_serverIndex >= last) {
      m_connecting = false;
      m_sink->OnSocketConnect(this, nErrorCode);
      return;
    }
    Close();
    ++m_serverIndex;
    m_connecting = true;
    const ServerEntry next = CurrentServer();
    int err = 0;
    if (BeginAttempt(next.host, next.port, err)) return;
    // This attempt cannot even start, so no completion would ever come:
    // move on rather than wait forever.
    nErrorCode = err;
  }
}

void CClientSocket::OnConnect(int nErrorCode) {
  if (m_sink == nullptr) return;
  if (nErrorCode == 0 && m_proxy.Enabled()) {
    // The proxy answered the connect: the server is reached only once the
    // tunnel is open.
    StartTunnel();
    return;
  }
  if (nErrorCode == 0) {
    m_connecting = false;
    m_sink->OnSocketConnect(this, 0);
    return;
  }
  if (RunLogOpen()) {
    const ServerEntry server = CurrentServer();
    RunLog("connection to " + (m_proxy.Enabled() ? "the proxy " + m_proxy.Display() + " for " : std::string()) +
           server.host + ":" + std::to_string(server.port) + " failed: " + NetworkErrorWords(nErrorCode) + " (" +
           std::to_string(nErrorCode) + ")");
  }
  FailOver(nErrorCode);
}

void CClientSocket::OnClose(int nErrorCode) {
  if (m_sink == nullptr) return;
  if (InTunnelPhase()) {
    TunnelRefused(CProxyHandshake::ERefusal::kProtocol,
                  nErrorCode == 0 ? "it closed the connection before the tunnel was open"
                                  : "the connection to it failed: " + NetworkErrorWords(nErrorCode));
    return;
  }
  const int last = m_servers == nullptr ? 0 : static_cast<int>(m_servers->size()) - 1;
  if (nErrorCode != 0 && m_connecting && m_serverIndex < last) {
    FailOver(nErrorCode);
    return;
  }
  m_sink->OnSocketClose(this, nErrorCode);
}

void CClientSocket::ReportClose(int nCode) {
  if (m_sink != nullptr) m_sink->OnSocketClose(this, nCode);
}

// The opening check, control frames of number 3 and then the message layer:
// the session's whole frame handling.
bool CClientSocket::OnFrame(ByteBuffer& frame) { return Session().HandleFrame(frame); }

void CClientSocket::OnLinkReady() {
  if (m_sink != nullptr) m_sink->OnSocketReady(this);
}

// The reader then closes and reports 0: the sink hears this code first.
void CClientSocket::OnOpeningRefused(int nCode) { ReportClose(nCode); }

bool CClientSocket::OnMsg(ByteBuffer& buffer, uint32_t /*nKind*/, uint32_t nMsgId) {
  if (m_sink == nullptr) return false;
  const bool taken = m_sink->OnSocketMessageBuffer(buffer, nMsgId);
  if (taken) buffer.reset();
  return taken;
}

void CClientSocket::OnBroken(int nCode) { ReportClose(nCode); }

bool CClientSocket::AcceptKind(uint32_t /*nKind*/) { return true; }

void CClientSocket::OnRequestStatus(uint32_t, uint32_t, uint16_t) { ReportClose(kCloseRequestStatus); }

void CClientSocket::OnServerRequestStatus(uint32_t, uint32_t, uint16_t) { ReportClose(kCloseServerRequestStatus); }

void CClientSocket::OnFrameSent(uint32_t, uint16_t, uint16_t, uint16_t) {}

void CClientSocket::OnFrameArrived(uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) {
  if (m_sink != nullptr) m_sink->OnSocketProgress(nId, nCount, nIndex, nLength);
}

bool CClientSocket::WantStream(uint32_t nMsgId) { return m_sink != nullptr && m_sink->WantsReplyStream(nMsgId); }

bool CClientSocket::OnStreamBegin(uint32_t nMsgId, uint32_t /*nKind*/, uint32_t nLength) {
  return m_sink != nullptr && m_sink->OnSocketReplyBegin(nMsgId, nLength);
}

bool CClientSocket::OnStreamData(uint32_t nMsgId, const uint8_t* p, size_t n) {
  return m_sink != nullptr && m_sink->OnSocketReplyData(nMsgId, p, n);
}

void CClientSocket::OnStreamEnd(uint32_t nMsgId, bool bComplete) {
  if (m_sink != nullptr) m_sink->OnSocketReplyEnd(nMsgId, bComplete);
}

}  // namespace veltroy
