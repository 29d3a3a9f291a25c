/*
 * Orders outgoing traffic by priority, 4 being the most urgent and 0 the least. Whole messages
 * wait in m_msgQueues and are cut into m_frameQueues only when RefillFrameQueues finds the frame
 * queue of their priority empty, so each of those holds one message at a time. NextFrame refills
 * and then picks a frame. Control frames have a queue of their own that NextFrame does not look
 * at; the caller gets them from TakeControl. m_msgIndex maps a message id to its place in the
 * message queue, and the two must change together.
 */
#include "proto/send_queue.h"

#include <cstring>
#include <iterator>
#include <new>

#include "msg/wire.h"
#include "proto/control.h"

namespace veltroy::proto {

using namespace wire;

bool CSendQueue::SetFrameSize(int nIndex, uint16_t nSize) {
  if (nIndex < 0 || nIndex >= kPriorityCount) return false;
  // A frame must carry at least one body byte, else splitting divides by 0.
  if (nSize <= kFrameHeaderSize) return false;
  m_frameSizes[nIndex] = nSize;
  return true;
}

// The block must already hold a MsgHeader, since the id is read from it, and p must be a valid
// priority; neither is checked. On failure the block is back with the caller.
bool CSendQueue::QueueMessage(ByteBuffer& block, int p) {
  const uint32_t msgId = GetU32(block.data() + kMsgIdOff);
  try {
    auto& queue = m_msgQueues[p];
    queue.push_back(std::move(block));
    try {
      // The index keeps iterators, so the queue's container must leave them valid while other
      // messages come and go. A second message with the same id takes over the entry.
      m_msgIndex[p][msgId] = std::prev(queue.end());
    } catch (const std::bad_alloc&) {
      // Undoes the push, so that no message is queued without an index entry.
      block = std::move(queue.back());
      queue.pop_back();
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CSendQueue::QueueControl(ByteBuffer& frame) {
  try {
    m_controlQueue.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Reaches only messages not yet split; once a message is in frames, DiscardFrames is the way to
// withdraw it.
bool CSendQueue::RemoveQueued(uint32_t nMsgId) {
  for (int p = 0; p < kPriorityCount; ++p) {
    auto idx = m_msgIndex[p].find(nMsgId);
    if (idx != m_msgIndex[p].end()) {
      m_msgQueues[p].erase(idx->second);
      m_msgIndex[p].erase(idx);
      return true;
    }
  }
  return false;
}

bool CSendQueue::DiscardFrames(uint32_t nMsgId) {
  for (auto& q : m_frameQueues) {
    // Looking at the front frame is enough, as all frames in one queue belong to the same message.
    if (!q.empty() && GetU32(q.front().data() + kFrameIdOff) == nMsgId) {
      q.clear();
      return true;
    }
  }
  return false;
}

bool CSendQueue::FirstFrameId(int p, uint32_t& nMsgId) const {
  if (m_frameQueues[p].empty()) return false;
  nMsgId = GetU32(m_frameQueues[p].front().data() + kFrameIdOff);
  return true;
}

bool CSendQueue::FirstQueuedId(int p, uint32_t& nMsgId) const {
  if (m_msgQueues[p].empty()) return false;
  nMsgId = GetU32(m_msgQueues[p].front().data() + kMsgIdOff);
  return true;
}

void CSendQueue::PopQueued(int p) {
  auto& queue = m_msgQueues[p];
  if (queue.empty()) return;
  const uint32_t id = GetU32(queue.front().data() + kMsgIdOff);
  auto idx = m_msgIndex[p].find(id);
  // The entry may belong to a later message with the same id, so it is erased only when it points
  // at the one being removed.
  if (idx != m_msgIndex[p].end() && idx->second == queue.begin()) m_msgIndex[p].erase(idx);
  queue.pop_front();
}

bool CSendQueue::Idle() const {
  if (!m_controlQueue.empty()) return false;
  for (int p = 0; p < kPriorityCount; ++p)
    if (!m_frameQueues[p].empty() || !m_msgQueues[p].empty()) return false;
  return true;
}

ByteBuffer CSendQueue::TakeControl() {
  if (m_controlQueue.empty()) return {};
  ByteBuffer f = std::move(m_controlQueue.front());
  m_controlQueue.pop_front();
  return f;
}

void CSendQueue::Clear() {
  m_controlQueue.clear();
  for (auto& q : m_frameQueues) q.clear();
  for (int p = 0; p < kPriorityCount; ++p) {
    m_msgQueues[p].clear();
    m_msgIndex[p].clear();
  }
}

bool CSendQueue::SplitMessage(int p) {
  auto& queue = m_msgQueues[p];
  auto first = queue.begin();
  // The message leaves its queue before it is split, so after a false return it is gone and not
  // waiting for another try.
  ByteBuffer msg = std::move(*first);
  const uint32_t msgId = GetU32(msg.data() + kMsgIdOff);
  auto idx = m_msgIndex[p].find(msgId);
  if (idx != m_msgIndex[p].end() && idx->second == first) m_msgIndex[p].erase(idx);
  queue.erase(first);

  const uint32_t stored = GetU32(msg.data() + kMsgStoredLenOff);
  const uint32_t piece = m_frameSizes[p] - kFrameHeaderSize;
  // The block may be larger than the message, so storedLength and not the block's size decides how
  // much is sent.
  if (stored == 0 || stored > msg.size() || piece == 0) return false;
  const uint32_t count = FrameCount(stored, m_frameSizes[p]);
  if (count > kMaxFramesPerMessage) return false;  // the frame size shrank since the message was queued

  auto& frames = m_frameQueues[p];
  for (uint32_t i = 0; i < count; ++i) {
    // A frame size of 1000 gives pieces of 990: 2500 stored bytes make 3 frames with bodies of
    // 990, 990 and 520.
    const uint32_t len = (i == count - 1) ? stored - i * piece : piece;
    ByteBuffer f = ByteBuffer::Allocate(len + kFrameHeaderSize);
    if (!f) {
      // Removes the frames made so far, so that a message is never sent in part. The queue was
      // empty on entry, so nothing else is lost.
      frames.clear();
      return false;
    }
    PutFrameHeader(f.data(), msgId, static_cast<uint16_t>(count), static_cast<uint16_t>(i),
                   static_cast<uint16_t>(len + kFrameHeaderSize));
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

bool CSendQueue::RefillFrameQueues() {
  if (!m_frameQueues[4].empty()) return true;
  // While priority 4 has work, lower messages are not split and can still be withdrawn by
  // RemoveQueued.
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

  // Priority 0 is split only when the priorities 1 to 3 have neither frames nor messages.
  if (m_frameQueues[0].empty() && !m_msgQueues[0].empty()) return SplitMessage(0);
  return true;
}

ByteBuffer CSendQueue::NextFrame() {
  RefillFrameQueues();
  auto take = [](std::deque<ByteBuffer>& q) {
    ByteBuffer f = std::move(q.front());
    q.pop_front();
    return f;
  };
  if (!m_frameQueues[4].empty()) return take(m_frameQueues[4]);
  // Past this test at least one of the queues 1 to 3 has a frame, which is what ends the loop
  // below.
  if (m_frameQueues[3].empty() && m_frameQueues[2].empty() && m_frameQueues[1].empty()) {
    if (m_frameQueues[0].empty()) return {};
    return take(m_frameQueues[0]);
  }
  for (;;) {
    m_turn = (m_turn + 1) % 6;
    // Six turns share the line by weight: m_turn 1 to 5 and then 0 give 3, 2, 3, 2, 3, 1, so
    // priority 3 gets three turns, 2 gets two and 1 gets one. The turn of an empty queue passes to
    // the next in the cycle, and m_turn keeps its place between calls.
    const int p = m_turn == 0 ? 1 : (m_turn % 2 == 1 ? 3 : 2);
    if (!m_frameQueues[p].empty()) return take(m_frameQueues[p]);
  }
}

}  // namespace veltroy::proto
