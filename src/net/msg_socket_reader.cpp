// The message socket's life and its frame reader: one receive per read
// notification into the protocol core's frame decoder, whole frames handed
// to OnFrame.

#include "msg/wire.h"
#include "net/msg_socket.h"
#include "platform/heap.h"
#include "platform/socket_errors.h"

namespace veltroy {

using namespace wire;
using proto::EDecode;

CMsgSocket::CMsgSocket(IEventLoop& loop, CipherKey cipher) : CAsyncSocket(loop), m_cipher(std::move(cipher)) {
  // Large message blocks are filled whole: back them in one call.
  ByteBuffer::SetLargeBlockBacking(&PrefaultBlock);
}

CMsgSocket::~CMsgSocket() {
  // Release order: partial messages with their frames, queued frames and
  // messages, the books, the reader and the writer. No hook runs from here.
  m_reassembly.Clear();
  m_sendQueue.Clear();
  m_serverMsgs.clear();
  m_pendingRequests.clear();
  m_sendFrame.reset();
}

void CMsgSocket::Close() { CAsyncSocket::Close(); }

void CMsgSocket::SetMaxFrameLength(uint16_t nLength) { m_decoder.SetMaxFrameLength(nLength); }

void CMsgSocket::Break(int nCode) {
  Close();
  OnBroken(nCode);
}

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

  // The body of a frame whose header came with the last notification: its
  // length is checked now, then the body is read in this same call.
  const bool bHeaderPhase = !m_decoder.AwaitsBody() && m_decoder.Pending() < kFrameHeaderSize;
  if (m_decoder.AwaitsBody() && m_decoder.BeginBody() == EDecode::kBad) {
    Break(0);
    return;
  }
  const std::span<uint8_t> dst = m_decoder.Buffer();
  if (dst.empty()) return;
  const int n = Receive(dst.data(), static_cast<int>(dst.size()));
  if (n < 0) {
    const int err = GetLastError();
    // A failed header receive reports its error number, a failed body
    // receive 0.
    if (err != kWsaEWouldBlock) Break(bHeaderPhase ? err : 0);
    return;
  }
  if (n == 0) return;  // the peer closed; OnClose reports it
  switch (m_decoder.Commit(static_cast<size_t>(n))) {
    case EDecode::kNeedMore:
    case EDecode::kHeader:  // the body follows from the next notification
    case EDecode::kKeepAlive:
      return;
    case EDecode::kBad:
      Break(0);
      return;
    case EDecode::kFrame: {
      ByteBuffer frame = m_decoder.TakeFrame();
      HandOn(frame);
      return;
    }
  }
}

}  // namespace veltroy
