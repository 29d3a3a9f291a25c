// The send path: takes frames from the protocol core's send queue (control
// frames first, then by priority and turn) and writes them, resuming after
// short writes.

#include "msg/wire.h"
#include "net/msg_socket.h"
#include "platform/socket_errors.h"

namespace veltroy {

using namespace wire;

bool CMsgSocket::SetFrameSize(int nIndex, uint16_t nSize) { return m_sendQueue.SetFrameSize(nIndex, nSize); }

void CMsgSocket::OnSend(int nErrorCode) {
  if (nErrorCode != 0) {
    Break(nErrorCode);
    return;
  }
  for (;;) {
    // Closed (by a failure or by a hook): keep the queues, write nothing.
    if (!IsOpen()) return;
    if (!m_sendFrame && m_sendQueue.Idle()) return;

    if (m_sendFrame && m_sendOffset >= m_sendFrame.size()) {
      const uint8_t* h = m_sendFrame.data();
      const uint32_t id = GetU32(h + kFrameIdOff);
      if (GetU16(h + kFrameIndexOff) + 1 == GetU16(h + kFrameCountOff) && (id & kClassMask) == kClassClientNotice)
        m_pendingRequests.erase(id);
      m_sendFrame.reset();
      m_sendOffset = 0;
      continue;
    }

    if (m_sendFrame) {
      const int n = Send(m_sendFrame.data() + m_sendOffset, static_cast<int>(m_sendFrame.size() - m_sendOffset));
      if (n < 0) {
        const int err = GetLastError();
        if (err != kWsaEWouldBlock) Break(err);
        return;
      }
      if (n == 0) return;  // no progress: wait for the next notification
      m_sendOffset = static_cast<uint16_t>(m_sendOffset + n);
      continue;
    }

    if (m_sendQueue.HasControl()) {
      m_sendFrame = m_sendQueue.TakeControl();
      continue;
    }

    m_sendFrame = m_sendQueue.NextFrame();
    if (!m_sendFrame) {
      Break(0);
      return;
    }
    const uint8_t* h = m_sendFrame.data();
    OnFrameSent(GetU32(h + kFrameIdOff), GetU16(h + kFrameCountOff), GetU16(h + kFrameIndexOff),
                GetU16(h + kFrameLengthOff));
  }
}

}  // namespace veltroy
