// The send queue of the message layer, without I/O: whole encoded messages
// on five priorities, split into frames one message per priority at a time,
// and the order in which frames go out: control frames first, then priority
// 4, then 3, 2 and 1 by a weighted turn of six (3, 2, 3, 2, 3, 1), then 0.
// The caller writes each frame it takes and asks for the next.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>

#include "proto/byte_buffer.h"

namespace veltroy::proto {

constexpr int kPriorityCount = 5;
constexpr uint16_t kDefaultFrameSize = 1024;
// The fragment count is 16 bits wide.
constexpr uint32_t kMaxFramesPerMessage = 65535;

// Frames needed for nStored bytes in frames of nFrameSize (header included).
inline uint32_t FrameCount(uint64_t nStored, uint16_t nFrameSize) {
  const uint64_t piece = nFrameSize - 10u;
  return nStored == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>((nStored - 1) / piece + 1, UINT32_MAX));
}

class CSendQueue {
 public:
  CSendQueue() { m_frameSizes.fill(kDefaultFrameSize); }

  // Largest frame, header included, for messages of nIndex split from now
  // on; false for an index outside 0..4 or a size below 11.
  bool SetFrameSize(int nIndex, uint16_t nSize);
  uint16_t FrameSize(int nIndex) const { return m_frameSizes.at(nIndex); }

  // Queues an encoded message (MsgHeader first; storedLength says how much
  // of the block is used) on nPriority 0..4. Takes the block on success;
  // false (block left with the caller) when memory fails.
  bool QueueMessage(ByteBuffer& block, int nPriority);
  // Queues a control frame, served before every message frame.
  bool QueueControl(ByteBuffer& frame);

  // Withdraws a message still waiting whole; true when it was there.
  bool RemoveQueued(uint32_t nMsgId);
  // Drops the frames of nMsgId waiting in a frame list; true when there were.
  bool DiscardFrames(uint32_t nMsgId);
  // The id of the message whose frames wait on nPriority, or of the oldest
  // message waiting whole; false when there is none.
  bool FirstFrameId(int nPriority, uint32_t& nMsgId) const;
  bool FirstQueuedId(int nPriority, uint32_t& nMsgId) const;
  // Drops the oldest message waiting whole on nPriority.
  void PopQueued(int nPriority);

  // Nothing to write.
  bool Idle() const;
  bool HasControl() const { return !m_controlQueue.empty(); }
  ByteBuffer TakeControl();
  // The next message frame by priority and turn; empty when nothing is left
  // (or a split failed and nothing else is queued).
  ByteBuffer NextFrame();
  void Clear();

  uint32_t Turn() const { return m_turn; }

 private:
  bool SplitMessage(int nPriority);
  bool RefillFrameQueues();

  uint32_t m_turn = 0;
  std::array<uint16_t, kPriorityCount> m_frameSizes;
  std::deque<ByteBuffer> m_controlQueue;
  std::array<std::deque<ByteBuffer>, kPriorityCount> m_frameQueues;
  std::array<std::list<ByteBuffer>, kPriorityCount> m_msgQueues;
  std::array<std::map<uint32_t, std::list<ByteBuffer>::iterator>, kPriorityCount> m_msgIndex;
};

}  // namespace veltroy::proto
