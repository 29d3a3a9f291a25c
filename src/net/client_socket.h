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
};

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

  void OnConnect(int nErrorCode) override;
  void OnClose(int nErrorCode) override;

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

  CClientSink* m_sink;
  ServerList* m_servers;
  int m_serverIndex = 0;
};

}  // namespace veltroy
