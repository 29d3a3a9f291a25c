// The message socket's life and its frame reader: turns the byte stream into
// whole frames, one receive per read notification, and hands them to OnFrame.

#include <cstring>

#include "app/build_config.h"
#include "msg/wire.h"
#include "net/msg_socket.h"
#include "platform/socket_errors.h"

namespace veltroy {

using namespace wire;

CMsgSocket::CMsgSocket(IEventLoop& loop) : CAsyncSocket(loop), m_cipherKey(GetBuildConstants().cipherKey) {
  m_frameSizes.fill(kDefaultFrameSize);
}

CMsgSocket::~CMsgSocket() {
  // Release order: partial messages with their frames, control frames, ready
  // frames, waiting messages with their index, the books, the reader and the
  // writer. No hook runs from here.
  m_partials.clear();
  m_partialBytes = 0;
  m_controlQueue.clear();
  for (auto& q : m_frameQueues) q.clear();
  for (int p = 0; p < kPriorityCount; ++p) {
    m_msgQueues[p].clear();
    m_msgIndex[p].clear();
  }
  m_serverMsgs.clear();
  m_pendingRequests.clear();
  m_recvHeader.fill(0);
  m_recvFrame.reset();
  m_sendFrame.reset();
}

void CMsgSocket::Close() { CAsyncSocket::Close(); }

void CMsgSocket::SetMaxFrameLength(uint16_t nLength) { m_maxFrameLength = nLength; }

void CMsgSocket::Break(int nCode) {
  Close();
  OnBroken(nCode);
}

void CMsgSocket::ResetReader() {
  m_recvHeader.fill(0);
  m_recvOffset = 0;
  m_recvFrame.reset();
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

  if (m_recvOffset < kFrameHeaderSize) {
    const int n = Receive(m_recvHeader.data() + m_recvOffset, static_cast<int>(kFrameHeaderSize - m_recvOffset));
    if (n < 0) {
      const int err = GetLastError();
      if (err != kWsaEWouldBlock) Break(err);
      return;
    }
    if (n == 0) return;  // the peer closed; OnClose reports it
    m_recvOffset = static_cast<uint16_t>(m_recvOffset + n);
    if (m_recvOffset < kFrameHeaderSize) return;

    const uint8_t* h = m_recvHeader.data();
    if (GetU16(h + kFrameLengthOff) != kFrameHeaderSize) return;  // the body follows from the next notification

    if ((GetU32(h + kFrameIdOff) & kIdNumberMask) == kCtlKeepAlive) {
      if (GetU16(h + kFrameCountOff) == 1 && GetU16(h + kFrameIndexOff) == 0) {
        ResetReader();
      } else {
        Break(0);
      }
      return;
    }
    ByteBuffer frame = ByteBuffer::CopyOf(h, kFrameHeaderSize);
    if (!frame) {
      Break(0);
      return;
    }
    ResetReader();
    HandOn(frame);
    return;
  }

  if (!m_recvFrame) {
    const uint8_t* h = m_recvHeader.data();
    const uint16_t length = GetU16(h + kFrameLengthOff);
    const uint32_t limit = GetU32(h + kFrameIdOff) == 0 ? kMaxFrameLength : m_maxFrameLength;
    if (length <= kFrameHeaderSize || length > limit) {
      Break(0);
      return;
    }
    m_recvFrame = ByteBuffer::Allocate(length);
    if (!m_recvFrame) {
      Break(0);
      return;
    }
    std::memcpy(m_recvFrame.data(), h, kFrameHeaderSize);
  }

  const size_t length = m_recvFrame.size();
  const int n = Receive(m_recvFrame.data() + m_recvOffset, static_cast<int>(length - m_recvOffset));
  if (n < 0) {
    if (GetLastError() != kWsaEWouldBlock) Break(0);
    return;
  }
  if (n == 0) return;
  m_recvOffset = static_cast<uint16_t>(m_recvOffset + n);
  if (m_recvOffset < length) return;

  ByteBuffer frame = std::move(m_recvFrame);
  ResetReader();
  if (GetU16(frame.data() + kFrameIndexOff) >= GetU16(frame.data() + kFrameCountOff)) {
    frame.reset();
    Break(0);
    return;
  }
  HandOn(frame);
}

}  // namespace veltroy
