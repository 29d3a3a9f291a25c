// The installer's message socket: tries the servers of the list (the chosen
// carrier's first), moves on to the next server when a connect fails, checks
// the server's opening frame and reports every event to a CClientSink.
//
// The sink may Close() the socket from inside any report; it must release the
// object only after the notification returned (a posted call). A rejected
// opening frame is reported twice: first its code (4403..4410), then 0.
#pragma once

#include <string>

#include "net/client_sink.h"
#include "net/msg_socket.h"
#include "net/proxy_handshake.h"
#include "net/proxy_settings.h"
#include "net/rate_limit.h"
#include "net/server_list.h"

namespace veltroy {

// Codes reported through OnSocketClose besides 0 and WinSock numbers; those
// of a rejected opening frame come from the session's check.
enum ClientCloseCode : int {
  kCloseRequestStatus = 4401,        // the server answered our request with a status
  kCloseServerRequestStatus = 4402,  // a status for a server request already delivered
  kCloseOpenNotOpening = proto::kOpeningNotOpening,
  kCloseOpenTooShort = proto::kOpeningTooShort,
  kCloseOpenVersion = proto::kOpeningVersion,
  kCloseOpenBodyLength = proto::kOpeningBodyLength,
  kCloseOpenRefused = proto::kOpeningRefused,
  kCloseOpenAcceptLength = proto::kOpeningAcceptLength,
  kCloseOpenUnknownType = proto::kOpeningUnknownType,
  kCloseOpenRefused274 = proto::kOpeningRefused274,
  // The proxy in front of the servers (the box names it; ProxyReason says why):
  kCloseProxyAuth = 4420,      // it wants a user and password, or refused ours
  kCloseProxyTunnel = 4421,    // it would not open the tunnel to the server
  kCloseProxyProtocol = 4422,  // its answer was not understood, or it hung up
};

inline bool IsProxyCloseCode(int nCode) { return nCode >= kCloseProxyAuth && nCode <= kCloseProxyProtocol; }

class CClientSocket : public CMsgSocket {
 public:
  // Read notifications delivered back to back while receives fill up (about
  // 256 KiB of 4 KiB frames) before the loop serves anything else.
  static constexpr int kReceiveBurst = 64;

  // pServers must outlive the socket and hold at least one entry; it is
  // reordered in place so that entries of nCarrier (when not 0) come first.
  // pSink may be null (nothing is reported). cipher: the payload cipher's
  // key and tables of this build (the server must share them). pPool: where
  // streamed replies are deciphered (null: the default pool).
  CClientSocket(IEventLoop& loop, CClientSink* pSink, ServerList* pServers, int nCarrier, CipherKey cipher = {},
                CWorkPool* pPool = nullptr);
  ~CClientSocket() override;

  // The server being tried or used (an empty entry when the list is empty).
  ServerEntry CurrentServer() const;
  int ServerIndex() const { return m_serverIndex; }

  // Creates the socket and starts connecting. true: the outcome arrives via
  // OnConnect. false: *pError (when given) holds the WinSock error; no
  // failover follows. The owner sets m_connecting before calling it.
  bool StartConnect(const std::string& host, unsigned port, int* pError = nullptr);

  void Close() override;
  void OnConnect(int nErrorCode) override;
  void OnClose(int nErrorCode) override;
  void OnReceive(int nErrorCode) override;
  void OnSend(int nErrorCode) override;

  // Every attempt from now on goes through route's proxy, unless its server
  // bypasses it (no_proxy): a tunnel is opened first, and the install
  // protocol starts only inside it.
  void SetProxyRoute(ProxyRoute route) { m_proxyRoute = std::move(route); }
  // Receive at most nBytesPerSecond from now on (0: no limit).
  void SetLimitRate(uint64_t nBytesPerSecond);
  // The proxy of the current attempt (disabled when it went direct).
  const ProxySettings& CurrentProxy() const { return m_proxy; }
  // Why the proxy refused the last attempt, in words; empty otherwise.
  const std::string& ProxyReason() const { return m_strProxyReason; }

  // true while a connection attempt is under way, so that a failure may
  // move on to the next server.
  bool m_connecting = false;

 protected:
  bool OnFrame(ByteBuffer& frame) override;
  void OnLinkReady() override;
  void OnOpeningRefused(int nCode) override;
  bool OnMsg(ByteBuffer& buffer, uint32_t nKind, uint32_t nMsgId) override;
  void OnBroken(int nCode) override;
  bool AcceptKind(uint32_t nKind) override;
  void OnRequestStatus(uint32_t nMsgId, uint32_t nKind, uint16_t nCode) override;
  void OnServerRequestStatus(uint32_t nMsgId, uint32_t nKind, uint16_t nCode) override;
  void OnFrameSent(uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) override;
  void OnFrameArrived(uint32_t nId, uint16_t nCount, uint16_t nIndex, uint16_t nLength) override;
  bool WantStream(uint32_t nMsgId) override;
  bool OnStreamBegin(uint32_t nMsgId, uint32_t nKind, uint32_t nLength) override;
  bool OnStreamData(uint32_t nMsgId, const uint8_t* p, size_t n) override;
  void OnStreamEnd(uint32_t nMsgId, bool bComplete) override;

 private:
  // Starts the attempt on the next server, skipping servers whose attempt
  // cannot even start; after the last one reports the failure.
  void FailOver(int nErrorCode);
  bool BeginAttempt(const std::string& host, unsigned port, int& nError);
  void ReportClose(int nCode);

  // The tunnel phase (client_socket_proxy.cpp): between the proxy's
  // connect and the report of the connection to the sink.
  void StartTunnel();
  void BeginHandshake(const sockaddr_storage* pResolved);
  void FlushHandshake();
  void ReadHandshake();
  void TunnelOpen();
  void TunnelRefused(CProxyHandshake::ERefusal refusal, std::string strReason);
  // A read or write of the tunnel phase failed with nErrorCode.
  void TunnelFailed(int nErrorCode);
  void EndTunnelPhase();
  bool InTunnelPhase() const { return m_bTunnelPending; }

  // The bandwidth limit (client_socket_rate.cpp): a receive only when the
  // bucket allows it, else the reads pause until it does.
  void ReceiveLimited(int nErrorCode);
  void StopLimitTimer();
  std::unique_ptr<CRateLimiter> m_pLimiter;
  IEventLoop::TimerId m_nLimitTimer = 0;

  ProxyRoute m_proxyRoute;
  ProxySettings m_proxy;
  std::string m_strTunnelHost;
  unsigned m_nTunnelPort = 0;
  bool m_bTunnelPending = false;  // connected to the proxy, tunnel not yet open
  std::unique_ptr<CProxyHandshake> m_pHandshake;
  std::vector<uint8_t> m_handshakeOut;
  size_t m_nHandshakeSent = 0;
  std::shared_ptr<CResolveTicket> m_pResolve;
  std::string m_strProxyReason;

  CClientSink* m_sink;
  ServerList* m_servers;
  int m_serverIndex = 0;
};

}  // namespace veltroy
