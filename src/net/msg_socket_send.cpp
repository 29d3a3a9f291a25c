// The send path: writes the session's output, one frame at a time (control
// frames first, then by priority and turn), resuming after short writes;
// and the sending operations, handed to the session.

#include "net/msg_socket.h"
#include "platform/socket_errors.h"

namespace veltroy {

bool CMsgSocket::SetFrameSize(int nIndex, uint16_t nSize) { return m_session.SetFrameSize(nIndex, nSize); }

bool CMsgSocket::SendMsg(const uint8_t* pData, uint32_t nLength, uint32_t nKind, uint32_t nMsgId, int nPriority,
                         bool bCancelQueued, bool bCancelInTransit, bool bEncipher) {
  return m_session.SendMsg(pData, nLength, nKind, nMsgId, nPriority, bCancelQueued, bCancelInTransit, bEncipher);
}

bool CMsgSocket::SendStatus(uint32_t nMsgId, uint16_t nCode) { return m_session.SendStatus(nMsgId, nCode); }

bool CMsgSocket::SendControlFrame(ByteBuffer& frame) { return m_session.SendControlFrame(frame); }

bool CMsgSocket::CancelMsg(uint32_t nMsgId, uint16_t nCode) { return m_session.CancelMsg(nMsgId, nCode); }

void CMsgSocket::OnSend(int nErrorCode) {
  if (nErrorCode != 0) {
    Break(nErrorCode);
    return;
  }
  for (;;) {
    // Closed (by a failure or by a hook): keep the queues, write nothing.
    if (!IsOpen()) return;
    const std::span<const uint8_t> out = m_session.Output();
    if (out.empty() || !IsOpen()) return;
    const int n = Send(out.data(), static_cast<int>(out.size()));
    if (n < 0) {
      const int err = GetLastError();
      if (err != kWsaEWouldBlock) Break(err);
      return;
    }
    if (n == 0) return;  // no progress: wait for the next notification
    m_session.Written(static_cast<size_t>(n));
  }
}

}  // namespace veltroy
