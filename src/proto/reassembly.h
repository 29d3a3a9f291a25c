// Reassembly of both ends: the frames of each message id collected in order
// until the last one is in, then gathered and decoded (envelope.h). Bounded
// by per-instance limits, so that a peer cannot make us hold more: the bytes
// of all records, their number, and the size of one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "msg/cipher.h"
#include "proto/byte_buffer.h"

namespace veltroy::proto {

struct ReassemblyLimits {
  size_t nMaxTotalBytes = size_t{256} << 20;  // frames held, headers included
  size_t nMaxMessages = SIZE_MAX;             // records at once
  size_t nMaxMessageBytes = SIZE_MAX;         // frame bodies of one message
};

// One message id being reassembled: its frames in arrival order.
struct PartialMsg {
  uint32_t msgId = 0;
  uint16_t count = 0;
  uint16_t lastIndex = 0;
  std::deque<ByteBuffer> frames;
  size_t bytes = 0;  // sum of the frames' lengths
};

class CReassembly {
 public:
  explicit CReassembly(ReassemblyLimits limits = {}) : m_limits(limits) {}

  void SetLimits(const ReassemblyLimits& limits) { m_limits = limits; }
  // How large assembled blocks are backed with memory (null: by the first
  // writes).
  void SetBlockBacking(ByteBuffer::BackingFn fn) { m_fnBacking = fn; }
  // A first frame (index 0, at least 28 bytes): starts the record of its id,
  // in place of an older one. Takes the frame on success; false (frame left
  // with the caller, *pWhy set) when a limit would be passed or memory fails.
  bool Start(ByteBuffer& frame, std::string* pWhy = nullptr);
  // A later frame: its id must have a record with the same count, and its
  // index must follow the last one. Takes the frame on success; false
  // otherwise (frame left with the caller).
  bool Append(ByteBuffer& frame, std::string* pWhy = nullptr);
  // The last frame of nMsgId is in: gathers the bodies and decodes the
  // message. The record is gone afterwards in every case.
  bool Assemble(uint32_t nMsgId, const CipherKey& cipher, uint32_t nMaxPayload, ByteBuffer& out, uint32_t& nKind,
                std::string* pWhy = nullptr);

  bool Has(uint32_t nMsgId) const { return m_partials.count(nMsgId) != 0; }
  void Drop(uint32_t nMsgId);
  void Clear();
  size_t Bytes() const { return m_nBytes; }
  size_t Count() const { return m_partials.size(); }

 private:
  ReassemblyLimits m_limits;
  ByteBuffer::BackingFn m_fnBacking = nullptr;
  std::map<uint32_t, PartialMsg> m_partials;
  size_t m_nBytes = 0;
};

}  // namespace veltroy::proto
