// The send path: splits queued messages into frames, picks the next frame by
// priority (control frames first, then 4, then 3/2/1 by a weighted turn of
// six, then 0) and writes it, resuming after short writes.

#include <cstring>
#include <iterator>

#include "msg/wire.h"
#include "net/msg_socket.h"
#include "platform/socket_errors.h"

namespace veltroy {

using namespace wire;

bool CMsgSocket::SetFrameSize(int nIndex, uint16_t nSize) {
  if (nIndex < 0 || nIndex >= kPriorityCount) return false;
  // A frame must carry at least one body byte, else splitting divides by 0.
  if (nSize <= kFrameHeaderSize) return false;
  m_frameSizes[nIndex] = nSize;
  return true;
}

bool CMsgSocket::SplitMessage(int p) {
  auto& queue = m_msgQueues[p];
  auto first = queue.begin();
  ByteBuffer msg = std::move(*first);
  const uint32_t msgId = GetU32(msg.data() + kMsgIdOff);
  auto idx = m_msgIndex[p].find(msgId);
  if (idx != m_msgIndex[p].end() && idx->second == first) m_msgIndex[p].erase(idx);
  queue.erase(first);

  const uint32_t stored = GetU32(msg.data() + kMsgStoredLenOff);
  const uint32_t piece = m_frameSizes[p] - kFrameHeaderSize;
  if (stored == 0 || stored > msg.size() || piece == 0) return false;
  const uint32_t count = (stored - 1) / piece + 1;
  if (count > kMaxFramesPerMessage) return false;  // the frame size shrank since SendMsg accepted it

  auto& frames = m_frameQueues[p];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = (i == count - 1) ? stored - i * piece : piece;
    ByteBuffer f = ByteBuffer::Allocate(len + kFrameHeaderSize);
    if (!f) {
      frames.clear();
      return false;
    }
    PutU32(f.data() + kFrameIdOff, msgId);
    PutU16(f.data() + kFrameCountOff, static_cast<uint16_t>(count));
    PutU16(f.data() + kFrameIndexOff, static_cast<uint16_t>(i));
    PutU16(f.data() + kFrameLengthOff, static_cast<uint16_t>(len + kFrameHeaderSize));
    std::memcpy(f.data() + kFrameHeaderSize, msg.data() + static_cast<size_t>(i) * piece, len);
    try {
      frames.push_back(std::move(f));
    } catch (const std::bad_alloc&) {
      frames.clear();
      return false;
    }
  }
  return true;
}

bool CMsgSocket::RefillFrameQueues() {
  if (!m_frameQueues[4].empty()) return true;
  if (!m_msgQueues[4].empty()) return SplitMessage(4);

  bool busy = false;
  for (int p : {3, 2, 1}) {
    if (!m_frameQueues[p].empty()) {
      busy = true;
    } else if (!m_msgQueues[p].empty()) {
      if (!SplitMessage(p)) return false;
      busy = true;
    }
  }
  if (busy) return true;

  if (m_frameQueues[0].empty() && !m_msgQueues[0].empty()) return SplitMessage(0);
  return true;
}

ByteBuffer CMsgSocket::NextFrame() {
  RefillFrameQueues();
  auto take = [](std::deque<ByteBuffer>& q) {
    ByteBuffer f = std::move(q.front());
    q.pop_front();
    return f;
  };
  if (!m_frameQueues[4].empty()) return take(m_frameQueues[4]);
  if (m_frameQueues[3].empty() && m_frameQueues[2].empty() && m_frameQueues[1].empty()) {
    if (m_frameQueues[0].empty()) return {};
    return take(m_frameQueues[0]);
  }
  for (;;) {
    m_turn = (m_turn + 1) % 6;
    const int p = m_turn == 0 ? 1 : (m_turn % 2 == 1 ? 3 : 2);
    if (!m_frameQueues[p].empty()) return take(m_frameQueues[p]);
  }
}

void CMsgSocket::OnSend(int nErrorCode) {
  if (nErrorCode != 0) {
    Break(nErrorCode);
    return;
  }
  for (;;) {
    // Closed (by a failure or by a hook): keep the queues, write nothing.
    if (!IsOpen()) return;
    if (!m_sendFrame && m_controlQueue.empty()) {
      bool idle = true;
      for (int p = 0; p < kPriorityCount && idle; ++p) idle = m_frameQueues[p].empty() && m_msgQueues[p].empty();
      if (idle) return;
    }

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

    if (!m_controlQueue.empty()) {
      m_sendFrame = std::move(m_controlQueue.front());
      m_controlQueue.pop_front();
      continue;
    }

    m_sendFrame = NextFrame();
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
