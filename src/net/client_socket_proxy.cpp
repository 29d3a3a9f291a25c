// The tunnel phase of the installer's socket: connected to the proxy, it
// opens the tunnel to the server (net/proxy_handshake.h) before the sink
// hears of the connection. A refusal moves on to the next server like a
// failed connect, except one of the user and password, which every server
// would meet alike: that ends the attempts at once.

#include <algorithm>

#include "net/client_socket.h"
#include "platform/run_log.h"
#include "platform/socket_errors.h"
#include "platform/ui_texts.h"

namespace veltroy {

namespace {

// One receive takes at most this much of the proxy's answer.
constexpr size_t kHandshakeReadBytes = 512;

}  // namespace

void CClientSocket::Close() {
  EndTunnelPhase();
  StopLimitTimer();
  CMsgSocket::Close();
}

void CClientSocket::EndTunnelPhase() {
  if (m_pResolve) {
    m_pResolve->Cancel();
    m_pResolve.reset();
  }
  m_pHandshake.reset();
  m_handshakeOut.clear();
  m_nHandshakeSent = 0;
  m_bTunnelPending = false;
}

void CClientSocket::StartTunnel() {
  m_bTunnelPending = true;
  sockaddr_storage literal{};
  if (m_proxy.kind == ProxyKind::kSocks5 && !ParseAddressLiteral(m_strTunnelHost, m_nTunnelPort, literal)) {
    // socks5:// resolves here and hands the proxy an address (socks5h://
    // leaves the name to the proxy).
    m_pResolve = std::make_shared<CResolveTicket>(Loop());
    ResolveHostAsync(m_pResolve, m_strTunnelHost, m_nTunnelPort,
                     [this](int nError, std::vector<sockaddr_storage> addrs) {
                       m_pResolve.reset();
                       if (nError != 0 || addrs.empty()) {
                         EndTunnelPhase();
                         FailOver(nError != 0 ? nError : kWsaHostNotFound);
                         return;
                       }
                       BeginHandshake(&addrs.front());
                     });
    return;
  }
  BeginHandshake(nullptr);
}

void CClientSocket::BeginHandshake(const sockaddr_storage* pResolved) {
  m_pHandshake = pResolved != nullptr
                     ? std::make_unique<CProxyHandshake>(m_proxy, m_strTunnelHost, m_nTunnelPort, *pResolved)
                     : std::make_unique<CProxyHandshake>(m_proxy, m_strTunnelHost, m_nTunnelPort);
  if (m_pHandshake->Step() == CProxyHandshake::EStep::kRefused) {
    TunnelRefused(m_pHandshake->Refusal(), m_pHandshake->Reason());
    return;
  }
  FlushHandshake();
}

void CClientSocket::FlushHandshake() {
  const std::vector<uint8_t> more = m_pHandshake->TakeOutput();
  m_handshakeOut.insert(m_handshakeOut.end(), more.begin(), more.end());
  while (m_nHandshakeSent < m_handshakeOut.size()) {
    const int n =
        Send(m_handshakeOut.data() + m_nHandshakeSent, static_cast<int>(m_handshakeOut.size() - m_nHandshakeSent));
    if (n < 0) {
      const int nError = GetLastError();
      if (nError == kWsaEWouldBlock) return;  // OnSend goes on
      TunnelRefused(CProxyHandshake::ERefusal::kProtocol,
                    "the connection to it failed: " + NetworkErrorWords(nError) + " (" + std::to_string(nError) + ")");
      return;
    }
    if (n == 0) return;
    m_nHandshakeSent += static_cast<size_t>(n);
  }
  m_handshakeOut.clear();
  m_nHandshakeSent = 0;
}

void CClientSocket::ReadHandshake() {
  uint8_t buffer[kHandshakeReadBytes];
  // Before our first words (a name still being resolved) nothing is due.
  const size_t nWant = m_pHandshake ? std::min(m_pHandshake->Want(), sizeof buffer) : 1;
  if (nWant == 0) return;
  const int n = Receive(buffer, static_cast<int>(nWant));
  if (n < 0) {
    const int nError = GetLastError();
    if (nError != kWsaEWouldBlock)
      TunnelRefused(CProxyHandshake::ERefusal::kProtocol,
                    "the connection to it failed: " + NetworkErrorWords(nError) + " (" + std::to_string(nError) + ")");
    return;
  }
  if (n == 0) return;  // it hung up: OnClose follows
  if (!m_pHandshake) {
    TunnelRefused(CProxyHandshake::ERefusal::kProtocol, "it spoke before it was asked");
    return;
  }
  switch (m_pHandshake->Feed(buffer, static_cast<size_t>(n))) {
    case CProxyHandshake::EStep::kDone:
      TunnelOpen();
      return;
    case CProxyHandshake::EStep::kRefused:
      TunnelRefused(m_pHandshake->Refusal(), m_pHandshake->Reason());
      return;
    case CProxyHandshake::EStep::kNeedMore:
      FlushHandshake();
      return;
  }
}

void CClientSocket::TunnelFailed(int nErrorCode) {
  TunnelRefused(CProxyHandshake::ERefusal::kProtocol, "the connection to it failed: " + NetworkErrorWords(nErrorCode) +
                                                          " (" + std::to_string(nErrorCode) + ")");
}

void CClientSocket::OnReceive(int nErrorCode) {
  if (!InTunnelPhase()) {
    ReceiveLimited(nErrorCode);
    return;
  }
  if (nErrorCode != 0) return TunnelFailed(nErrorCode);
  ReadHandshake();
}

void CClientSocket::OnSend(int nErrorCode) {
  if (!InTunnelPhase()) {
    CMsgSocket::OnSend(nErrorCode);
    return;
  }
  if (nErrorCode != 0) return TunnelFailed(nErrorCode);
  if (m_pHandshake) FlushHandshake();
}

void CClientSocket::TunnelOpen() {
  RunLog("the proxy " + m_proxy.Display() + " opened the tunnel to " + m_strTunnelHost + ":" +
         std::to_string(m_nTunnelPort));
  EndTunnelPhase();
  m_connecting = false;
  m_sink->OnSocketConnect(this, 0);
}

void CClientSocket::TunnelRefused(CProxyHandshake::ERefusal refusal, std::string strReason) {
  // strReason may be the handshake's own, which ends here.
  EndTunnelPhase();
  int nCode = kCloseProxyProtocol;
  if (refusal == CProxyHandshake::ERefusal::kAuth) nCode = kCloseProxyAuth;
  if (refusal == CProxyHandshake::ERefusal::kTunnel) nCode = kCloseProxyTunnel;
  RunLog("the proxy " + m_proxy.Display() + " refused the tunnel to " + m_strTunnelHost + ":" +
         std::to_string(m_nTunnelPort) + ": " + strReason + " (" + std::to_string(nCode) + ")");
  if (nCode == kCloseProxyAuth) {
    Close();
    m_connecting = false;
    m_strProxyReason = strReason;
    m_sink->OnSocketConnect(this, nCode);
    return;
  }
  // For the report of the last server; the next attempt clears it.
  m_strProxyReason = strReason;
  FailOver(nCode);
}

}  // namespace veltroy
