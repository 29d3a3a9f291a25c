// The message layer: the envelope of outgoing messages, the books of open
// ids, reassembly and decoding of arriving messages, and status frames.

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "msg/cipher.h"
#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"
#include "net/msg_socket.h"

namespace veltroy {

using namespace wire;

namespace {

constexpr size_t kFirstFrameMin = kFrameHeaderSize + kMsgHeaderSize;  // 28
constexpr size_t kGzipMemberMin = 18;                                 // header and trailer

struct FrameFields {
  uint32_t id;
  uint16_t count, index, length;
};

FrameFields Fields(const ByteBuffer& f) {
  const uint8_t* h = f.data();
  return {GetU32(h + kFrameIdOff), GetU16(h + kFrameCountOff), GetU16(h + kFrameIndexOff), GetU16(h + kFrameLengthOff)};
}

bool IsLast(const FrameFields& f) { return static_cast<int>(f.index) == static_cast<int>(f.count) - 1; }

}  // namespace

// ---- sending ---------------------------------------------------------------

bool CMsgSocket::SendMsg(const uint8_t* pData, uint32_t nLength, uint32_t nKind, uint32_t nMsgId, int nPriority,
                         bool bCancelQueued, bool bCancelInTransit, bool bEncipher) {
  if (pData == nullptr) return false;
  if ((nMsgId & kIdNumberMask) < kFirstMessageId || (nMsgId & kClassMask) != kClassClientRequest) return false;
  if (nPriority < 0 || nPriority >= kPriorityCount) return false;
  if (nLength > UINT32_MAX - kMsgHeaderSize) return false;  // fullLength must fit its field
  if (nPriority != 0 && (bCancelQueued || bCancelInTransit)) return false;

  if (nPriority == 0) {
    if (bCancelInTransit && !m_frameQueues[0].empty()) {
      if (!CancelMsg(GetU32(m_frameQueues[0].front().data() + kFrameIdOff), kStatusWithdrawn)) return false;
    }
    if (bCancelQueued) {
      auto& queue = m_msgQueues[0];
      while (!queue.empty()) {
        const uint8_t* first = queue.front().data();
        const uint32_t id = GetU32(first + kMsgIdOff);
        if (!CancelMsg(id, kStatusWithdrawn)) return false;
        // A message whose request was already closed (a status arrived for
        // it) is not withdrawn by CancelMsg: drop it here, or this never ends.
        if (!queue.empty() && queue.front().data() == first) {
          auto idx = m_msgIndex[0].find(id);
          if (idx != m_msgIndex[0].end() && idx->second == queue.begin()) m_msgIndex[0].erase(idx);
          queue.pop_front();
        }
      }
    }
  }

  const size_t capacity = 2 * static_cast<size_t>(nLength);
  ByteBuffer block = ByteBuffer::Allocate(capacity + kMsgHeaderSize);
  if (!block) return false;
  uint8_t* m = block.data();
  std::memset(m, 0, kMsgHeaderSize);

  uint32_t stored = nLength + kMsgHeaderSize;
  bool zipped = false;
  if (nLength <= static_cast<uint32_t>(INT32_MAX)) {
    int32_t size = static_cast<int32_t>(capacity > static_cast<size_t>(INT32_MAX) ? INT32_MAX : capacity);
    if (GzipCompress(pData, static_cast<int32_t>(nLength), m + kMsgHeaderSize, size) == 0 &&
        static_cast<uint32_t>(size) < nLength) {
      zipped = true;
      stored = static_cast<uint32_t>(size) + kMsgHeaderSize;
    }
  }
  if (!zipped && nLength > 0) std::memcpy(m + kMsgHeaderSize, pData, nLength);

  // The fragment count is 16 bits: refuse what would not fit.
  const uint32_t piece = m_frameSizes[nPriority] - kFrameHeaderSize;
  if ((stored - 1) / piece + 1 > kMaxFramesPerMessage) return false;

  m[kMsgCompressionOff] = zipped ? kCompressGzip : kCompressNone;
  PutU32(m + kMsgKindOff, nKind);
  PutU32(m + kMsgIdOff, nMsgId);
  PutU32(m + kMsgFullLenOff, nLength + kMsgHeaderSize);
  PutU32(m + kMsgStoredLenOff, stored);
  if (bEncipher) {
    PayloadEncipher(m + kMsgHeaderSize, static_cast<int32_t>(stored - kMsgHeaderSize), m_cipherKey.data(),
                    static_cast<int32_t>(m_cipherKey.size()));
    m[kMsgCipherOff] = 1;
  }

  try {
    auto& queue = m_msgQueues[nPriority];
    queue.push_back(std::move(block));
    try {
      m_msgIndex[nPriority][nMsgId] = std::prev(queue.end());
      m_pendingRequests[nMsgId] = nKind;
    } catch (const std::bad_alloc&) {
      m_msgIndex[nPriority].erase(nMsgId);
      queue.pop_back();
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  OnSend(0);
  return true;
}

bool CMsgSocket::SendStatus(uint32_t nMsgId, uint16_t nCode) {
  ByteBuffer f = ByteBuffer::Allocate(kStatusFrameSize);
  if (!f) return false;
  uint8_t* h = f.data();
  PutU32(h + kFrameIdOff, kStatusFrameId);
  PutU16(h + kFrameCountOff, 1);
  PutU16(h + kFrameIndexOff, 0);
  PutU16(h + kFrameLengthOff, kStatusFrameSize);
  PutU32(h + kStatusMsgIdOff, nMsgId);
  PutU16(h + kStatusCodeOff, nCode);
  try {
    m_controlQueue.push_back(std::move(f));
  } catch (const std::bad_alloc&) {
    return false;
  }
  OnSend(0);
  return true;
}

bool CMsgSocket::SendControlFrame(ByteBuffer& frame) {
  if (frame.size() < kFrameHeaderSize || GetU16(frame.data() + kFrameLengthOff) != frame.size()) return false;
  uint8_t* h = frame.data();
  PutU32(h + kFrameIdOff, GetU32(h + kFrameIdOff) & kClassClientNotice);
  PutU16(h + kFrameCountOff, 1);
  PutU16(h + kFrameIndexOff, 0);
  try {
    m_controlQueue.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return false;
  }
  OnSend(0);
  return true;
}

bool CMsgSocket::DiscardQueuedFrames(uint32_t nMsgId) {
  for (auto& q : m_frameQueues) {
    if (!q.empty() && GetU32(q.front().data() + kFrameIdOff) == nMsgId) {
      q.clear();
      return true;
    }
  }
  return false;
}

bool CMsgSocket::CancelMsg(uint32_t nMsgId, uint16_t nCode) {
  auto it = m_pendingRequests.find(nMsgId);
  if (it == m_pendingRequests.end()) return true;
  m_pendingRequests.erase(it);
  for (int p = 0; p < kPriorityCount; ++p) {
    auto idx = m_msgIndex[p].find(nMsgId);
    if (idx != m_msgIndex[p].end()) {
      m_msgQueues[p].erase(idx->second);
      m_msgIndex[p].erase(idx);
      return true;  // nothing of it reached the peer
    }
  }
  DiscardQueuedFrames(nMsgId);
  const bool ok = SendStatus(nMsgId, nCode);
  DropPartial(nMsgId);
  return ok;
}

// ---- receiving -------------------------------------------------------------

void CMsgSocket::DropPartial(uint32_t nMsgId) {
  auto it = m_partials.find(nMsgId);
  if (it == m_partials.end()) return;
  m_partialBytes -= it->second.bytes;
  m_partials.erase(it);
}

bool CMsgSocket::StartPartial(ByteBuffer& frame) {
  const FrameFields f = Fields(frame);
  DropPartial(f.id);  // a new first frame takes the place of the old record
  if (m_partialBytes + frame.size() > m_partialLimit) return false;
  try {
    PartialMsg& pm = m_partials[f.id];
    pm.msgId = f.id;
    pm.count = f.count;
    pm.lastIndex = 0;
    pm.bytes = frame.size();
    try {
      pm.frames.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
      m_partials.erase(f.id);
      return false;
    }
    m_partialBytes += pm.bytes;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CMsgSocket::AppendPartial(ByteBuffer& frame) {
  const FrameFields f = Fields(frame);
  auto it = m_partials.find(f.id);
  if (it == m_partials.end()) return false;
  PartialMsg& pm = it->second;
  if (f.count != pm.count || static_cast<int>(f.index) != static_cast<int>(pm.lastIndex) + 1) return false;
  if (m_partialBytes + frame.size() > m_partialLimit) return false;
  const size_t size = frame.size();
  try {
    pm.frames.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return false;
  }
  pm.lastIndex = f.index;
  pm.bytes += size;
  m_partialBytes += size;
  return true;
}

bool CMsgSocket::Assemble(uint32_t nMsgId, ByteBuffer& out, uint32_t& nKind) {
  auto it = m_partials.find(nMsgId);
  if (it == m_partials.end()) return false;
  PartialMsg pm = std::move(it->second);
  m_partialBytes -= pm.bytes;
  m_partials.erase(it);

  if (static_cast<int>(pm.lastIndex) != static_cast<int>(pm.count) - 1 || pm.frames.size() != pm.count) return false;
  size_t total = 0;
  for (size_t i = 0; i < pm.frames.size(); ++i) {
    if (GetU16(pm.frames[i].data() + kFrameIndexOff) != i) return false;
    total += pm.frames[i].size() - kFrameHeaderSize;
  }
  if (total == 0) return false;

  // An uncompressed message whose payload is all it stores is gathered
  // straight into the output block: one copy instead of two.
  const uint8_t* h = pm.frames[0].data() + kFrameHeaderSize;
  const uint32_t full = GetU32(h + kMsgFullLenOff);
  if (h[kMsgCompressionOff] == kCompressNone && full == GetU32(h + kMsgStoredLenOff) && full == total) {
    if (GetU32(h + kMsgIdOff) != nMsgId || h[kMsgCipherOff] > 1) return false;
    if (full <= kMsgHeaderSize || full - kMsgHeaderSize > kMaxMessageLength) return false;
    const bool enciphered = h[kMsgCipherOff] == 1;
    const uint32_t kind = GetU32(h + kMsgKindOff);
    ByteBuffer result = ByteBuffer::Allocate(full - kMsgHeaderSize);
    if (!result) return false;
    size_t skip = kMsgHeaderSize, pos = 0;
    for (const ByteBuffer& f : pm.frames) {
      const size_t n = f.size() - kFrameHeaderSize;
      const size_t drop = std::min(skip, n);
      std::memcpy(result.data() + pos, f.data() + kFrameHeaderSize + drop, n - drop);
      pos += n - drop;
      skip -= drop;
    }
    if (enciphered)
      PayloadDecipher(result.data(), static_cast<int32_t>(result.size()), m_cipherKey.data(),
                      static_cast<int32_t>(m_cipherKey.size()));
    nKind = kind;
    out = std::move(result);
    return true;
  }

  ByteBuffer block = ByteBuffer::Allocate(total);
  if (!block) return false;
  size_t pos = 0;
  while (!pm.frames.empty()) {
    ByteBuffer& f = pm.frames.front();
    const size_t n = f.size() - kFrameHeaderSize;
    std::memcpy(block.data() + pos, f.data() + kFrameHeaderSize, n);
    pos += n;
    pm.frames.pop_front();
  }
  return DecodePayload(block.data(), total, nMsgId, out, nKind);
}

bool CMsgSocket::DecodePayload(uint8_t* p, size_t nAvail, uint32_t nMsgId, ByteBuffer& out, uint32_t& nKind) {
  if (nAvail < kMsgHeaderSize) return false;
  const uint8_t compression = p[kMsgCompressionOff];
  const uint8_t cipher = p[kMsgCipherOff];
  const uint32_t full = GetU32(p + kMsgFullLenOff);
  const uint32_t stored = GetU32(p + kMsgStoredLenOff);
  if (GetU32(p + kMsgIdOff) != nMsgId) return false;
  // Exactly the bytes received: nothing is ever read beyond them.
  if (stored != nAvail) return false;
  if (cipher > 1) return false;
  if (full <= kMsgHeaderSize || full - kMsgHeaderSize > kMaxMessageLength) return false;
  const uint32_t outLen = full - kMsgHeaderSize;
  uint8_t* payload = p + kMsgHeaderSize;
  const size_t payloadLen = stored - kMsgHeaderSize;

  if (compression == kCompressNone && outLen > payloadLen) return false;
  if (compression > kCompressGzip) return false;
  // Deciphered first: the LZO prefix and the gzip trailer are enciphered
  // with the rest of the stored payload.
  if (cipher == 1)
    PayloadDecipher(payload, static_cast<int32_t>(payloadLen), m_cipherKey.data(),
                    static_cast<int32_t>(m_cipherKey.size()));
  // Cheap refusals before the output block is allocated: a decoder would
  // fail on these anyway.
  if (compression == kCompressLzo && (payloadLen <= 4 || GetU32(payload) != outLen)) return false;
  if (compression == kCompressGzip && (payloadLen < kGzipMemberMin || GetU32(payload + payloadLen - 4) != outLen))
    return false;

  ByteBuffer result = ByteBuffer::Allocate(outLen);
  if (!result) return false;
  switch (compression) {
    case kCompressNone:
      std::memcpy(result.data(), payload, outLen);
      break;
    case kCompressLzo: {
      int32_t produced = 0;
      if (!LzoDecompress(payload, static_cast<int32_t>(payloadLen), result.data(), static_cast<int32_t>(outLen),
                         produced) ||
          produced != static_cast<int32_t>(outLen))
        return false;
      break;
    }
    default: {
      int32_t size = static_cast<int32_t>(outLen);
      if (GzipDecompress(payload, static_cast<int32_t>(payloadLen), result.data(), size) != 0 ||
          size != static_cast<int32_t>(outLen))
        return false;
      break;
    }
  }
  nKind = GetU32(p + kMsgKindOff);
  out = std::move(result);
  return true;
}

void CMsgSocket::DeliverAssembled(uint32_t nMsgId) {
  ByteBuffer msg;
  uint32_t kind = 0;
  if (!Assemble(nMsgId, msg, kind)) {
    Break(0);
    return;
  }
  if (Deliver(msg, kind, nMsgId)) return;
  if (!SendStatus(nMsgId, kStatusNotTaken)) Break(0);
}

bool CMsgSocket::Deliver(ByteBuffer& msg, uint32_t nKind, uint32_t nMsgId) {
  if (OnMsg(msg, nKind, nMsgId)) return true;
  msg.reset();
  return false;
}

bool CMsgSocket::OnFrame(ByteBuffer& frame) {
  if (!m_linkReady || !frame || frame.size() < kFrameHeaderSize) return false;
  const FrameFields f = Fields(frame);
  const uint32_t number = f.id & kIdNumberMask;
  if (number == kCtlStatus) return OnStatusFrame(frame);
  if (number < kFirstMessageId) return false;

  OnFrameArrived(f.id, f.count, f.index, f.length);
  if (!IsOpen()) {  // the hook closed the socket
    frame.reset();
    return true;
  }
  switch (f.id & kClassMask) {
    case kClassClientRequest:
      return OnClientRequestFrame(frame);
    case kClassServerRequest:
      return OnServerRequestFrame(frame);
    case kClassServerNotice:
      return OnServerNoticeFrame(frame);
    default:
      return false;  // nobody here sends ClientNotice ids
  }
}

bool CMsgSocket::OnStatusFrame(ByteBuffer& frame) {
  const FrameFields f = Fields(frame);
  if (frame.size() != kStatusFrameSize || f.index != 0 || f.count != 1) return false;
  const uint32_t msgId = GetU32(frame.data() + kStatusMsgIdOff);
  const uint16_t code = GetU16(frame.data() + kStatusCodeOff);
  frame.reset();

  switch (msgId & kClassMask) {
    case kClassClientRequest: {
      auto it = m_pendingRequests.find(msgId);
      if (it == m_pendingRequests.end()) break;
      const uint32_t kind = it->second;
      m_pendingRequests.erase(it);
      if (!DiscardQueuedFrames(msgId)) DropPartial(msgId);
      OnRequestStatus(msgId, kind, code);
      break;
    }
    case kClassServerRequest: {
      auto it = m_serverMsgs.find(msgId);
      if (it == m_serverMsgs.end()) break;
      const uint32_t kind = it->second;
      m_serverMsgs.erase(it);
      if (HasPartial(msgId)) {
        DropPartial(msgId);
      } else {
        OnServerRequestStatus(msgId, kind, code);
      }
      break;
    }
    case kClassServerNotice: {
      if (m_serverMsgs.erase(msgId) != 0) DropPartial(msgId);
      break;
    }
    default:
      break;  // no ClientNotice id is ever open
  }
  return true;
}

bool CMsgSocket::OnClientRequestFrame(ByteBuffer& frame) {
  const FrameFields f = Fields(frame);
  if (m_pendingRequests.count(f.id) == 0) {  // late or unknown response
    frame.reset();
    return true;
  }
  if (f.index == 0) {
    if (frame.size() < kFirstFrameMin) return false;
    if (!AcceptKind(GetU32(frame.data() + kFrameHeaderSize + kMsgKindOff))) {
      frame.reset();
      return SendStatus(f.id, kStatusKindRefused);
    }
    if (!StartPartial(frame)) return false;
  } else {
    if (!HasPartial(f.id) || !AppendPartial(frame)) return false;
  }
  if (!IsLast(f)) return true;

  m_pendingRequests.erase(f.id);
  DeliverAssembled(f.id);
  return true;
}

// The first-to-last bookkeeping shared by server requests and notices of
// several frames. Returns true when the frame completed its message; false
// otherwise, with bResult holding what OnFrame is to return.
bool CMsgSocket::CollectServerFrame(ByteBuffer& frame, bool& bResult) {
  const FrameFields f = Fields(frame);
  bResult = true;
  if (f.index == 0) {
    if (frame.size() < kFirstFrameMin) {
      bResult = false;
      return false;
    }
    const uint32_t kind = GetU32(frame.data() + kFrameHeaderSize + kMsgKindOff);
    if (!AcceptKind(kind)) {
      frame.reset();
      bResult = SendStatus(f.id, kStatusKindRefused);
      return false;
    }
    if (!StartPartial(frame)) {
      bResult = false;
      return false;
    }
    try {
      m_serverMsgs[f.id] = kind;
    } catch (const std::bad_alloc&) {
      DropPartial(f.id);
      Break(0);
      return false;
    }
  } else {
    if (m_serverMsgs.count(f.id) == 0) {  // refused or withdrawn: drop the rest silently
      frame.reset();
      return false;
    }
    if (!HasPartial(f.id) || !AppendPartial(frame)) {
      bResult = false;
      return false;
    }
  }
  return IsLast(f);
}

bool CMsgSocket::OnServerRequestFrame(ByteBuffer& frame) {
  const uint32_t id = Fields(frame).id;
  bool bResult = true;
  if (!CollectServerFrame(frame, bResult)) return bResult;

  ByteBuffer msg;
  uint32_t kind = 0;
  if (!Assemble(id, msg, kind)) {
    Break(0);
    return true;
  }
  if (Deliver(msg, kind, id)) return true;  // an answer is owed: the entry stays
  m_serverMsgs.erase(id);
  if (!SendStatus(id, kStatusNotTaken)) Break(0);
  return true;
}

bool CMsgSocket::OnServerNoticeFrame(ByteBuffer& frame) {
  const FrameFields f = Fields(frame);
  if (f.count == 1) {
    // One frame: decoded straight from the frame, no PartialMsg.
    if (frame.size() < kFirstFrameMin) return false;
    if (!AcceptKind(GetU32(frame.data() + kFrameHeaderSize + kMsgKindOff))) {
      frame.reset();
      return SendStatus(f.id, kStatusKindRefused);
    }
    ByteBuffer msg;
    uint32_t kind = 0;
    if (!DecodePayload(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, f.id, msg, kind)) return false;
    frame.reset();
    if (Deliver(msg, kind, f.id)) return true;
    return SendStatus(f.id, kStatusNotTaken);
  }

  bool bResult = true;
  if (!CollectServerFrame(frame, bResult)) return bResult;

  m_serverMsgs.erase(f.id);
  DeliverAssembled(f.id);
  return true;
}

}  // namespace veltroy
