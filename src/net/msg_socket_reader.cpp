// The message socket's life and its reader: one receive per read
// notification into the session's read buffer, whole frames handed to
// OnFrame.

#include <string>

#include "msg/wire.h"
#include "net/msg_socket.h"
#include "platform/heap.h"
#include "platform/run_log.h"
#include "platform/socket_errors.h"

namespace veltroy {

CMsgSocket::CMsgSocket(IEventLoop& loop, CipherKey cipher, CWorkPool* pPool)
    // Large message blocks are filled whole: backed in one call.
    : CAsyncSocket(loop), m_session(m_events, {std::move(cipher), &PrefaultBlock, pPool}) {}

// The session frees its books and queues; no hook runs from here.
CMsgSocket::~CMsgSocket() = default;

void CMsgSocket::Close() { CAsyncSocket::Close(); }

void CMsgSocket::SetMaxFrameLength(uint16_t nLength) { m_session.SetMaxFrameLength(nLength); }

void CMsgSocket::Break(int nCode) {
  Close();
  OnBroken(nCode);
}

// A message the decoder refused ends the connection with a bare network
// error; the run log keeps why.
void CMsgSocket::CEvents::OnRefusal(uint32_t nMsgId, const std::string& strWhy) {
  if (RunLogOpen()) RunLog("message " + std::to_string(nMsgId) + " refused: " + strWhy);
}

bool CMsgSocket::OnFrame(ByteBuffer& frame) { return m_session.HandleMessageFrame(frame); }

void CMsgSocket::HandOn(ByteBuffer& frame) {
  if (OnFrame(frame)) return;
  frame.reset();
  Break(0);
}

void CMsgSocket::OnReceive(int nErrorCode) {
  if (nErrorCode != 0) {
    Break(nErrorCode);
    return;
  }
  if (!IsOpen()) return;

  // A failed header receive reports its error number, a failed body
  // receive 0.
  const bool bHeaderPhase = m_session.ReadingHeader();
  const std::span<uint8_t> dst = m_session.ReadBuffer();
  if (dst.empty() || !IsOpen()) return;
  const int n = Receive(dst.data(), static_cast<int>(dst.size()));
  if (n < 0) {
    const int err = GetLastError();
    if (err != kWsaEWouldBlock) Break(bHeaderPhase ? err : 0);
    return;
  }
  if (n == 0) return;  // the peer closed; OnClose reports it
  ByteBuffer frame;
  if (m_session.Received(static_cast<size_t>(n), frame)) HandOn(frame);
}

}  // namespace veltroy
