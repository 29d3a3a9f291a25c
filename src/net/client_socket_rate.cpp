// The installer socket's bandwidth limit: each receive asks the bucket
// first; an empty bucket pauses the reads (the data waits in the system's
// buffer, and TCP slows the sender) until a timer says it has refilled.

#include "net/client_socket.h"

namespace veltroy {

void CClientSocket::SetLimitRate(uint64_t nBytesPerSecond) {
  StopLimitTimer();
  m_pLimiter = nBytesPerSecond != 0 ? std::make_unique<CRateLimiter>(nBytesPerSecond) : nullptr;
}

void CClientSocket::StopLimitTimer() {
  if (m_nLimitTimer != 0) Loop().KillTimer(m_nLimitTimer);
  m_nLimitTimer = 0;
  PauseReceive(false);
}

void CClientSocket::ReceiveLimited(int nErrorCode) {
  if (!m_pLimiter || nErrorCode != 0) {
    CMsgSocket::OnReceive(nErrorCode);
    return;
  }
  const uint64_t nNow = Loop().NowMs();
  if (!m_pLimiter->MayRead(nNow)) {
    PauseReceive(true);
    if (m_nLimitTimer == 0) {
      m_nLimitTimer = Loop().StartTimer(m_pLimiter->DelayMs(nNow), false, [this] {
        m_nLimitTimer = 0;
        PauseReceive(false);
      });
    }
    return;
  }
  const uint64_t nBefore = BytesReceived();
  CMsgSocket::OnReceive(0);
  // The hooks may have closed the socket; the count stays valid.
  m_pLimiter->Consume(static_cast<size_t>(BytesReceived() - nBefore), Loop().NowMs());
}

}  // namespace veltroy
