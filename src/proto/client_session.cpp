// The client session's reader, the server's opening frame, and the send
// side: queuing messages and control frames, withdrawals, the frame being
// written.

#include "proto/client_session.h"

#include <climits>
#include <new>

#include "msg/wire.h"
#include "proto/control.h"
#include "proto/envelope.h"

namespace veltroy::proto {

using namespace wire;

CClientSession::CClientSession(IClientEvents& events, ClientSessionOptions options)
    : m_events(events), m_options(std::move(options)) {
  m_reassembly.SetBlockBacking(m_options.fnLargeBlockBacking);
}

CClientSession::~CClientSession() {
  // Release order: partial messages with their frames, queued frames and
  // messages, the books, the writer. No event is called from here.
  m_reassembly.Clear();
  m_sendQueue.Clear();
  m_streams.clear();
  m_serverMsgs.clear();
  m_pendingRequests.clear();
  m_sendFrame.reset();
}

void CClientSession::Break(int nCode) {
  m_bBroken = true;
  m_events.OnBroken(nCode);
}

// ---- reading ---------------------------------------------------------------

std::span<uint8_t> CClientSession::ReadBuffer() {
  // The body of a frame whose header came with the last receive: its length
  // is checked now, then the body is read into the same buffer.
  if (m_decoder.AwaitsBody() && m_decoder.BeginBody() == EDecode::kBad) {
    Break(0);
    return {};
  }
  return m_decoder.Buffer();
}

bool CClientSession::Received(size_t n, ByteBuffer& frame) {
  switch (m_decoder.Commit(n)) {
    case EDecode::kNeedMore:
    case EDecode::kHeader:  // the body follows from the next receive
    case EDecode::kKeepAlive:
      return false;
    case EDecode::kBad:
      Break(0);
      return false;
    case EDecode::kFrame:
      frame = m_decoder.TakeFrame();
      return true;
  }
  return false;
}

void CClientSession::Feed(const uint8_t* p, size_t n) {
  while (n > 0 && Live() && !m_bBroken) {
    const std::span<uint8_t> dst = ReadBuffer();
    if (dst.empty()) return;  // broken
    const size_t k = std::min(n, dst.size());
    std::copy(p, p + k, dst.data());
    p += k;
    n -= k;
    ByteBuffer frame;
    if (!Received(k, frame)) continue;
    if (HandleFrame(frame)) continue;
    frame.reset();
    Break(0);
  }
}

int CClientSession::CheckOpening(const ByteBuffer& frame) {
  const uint8_t* f = frame.data();
  const size_t length = frame.size();
  if (length < kFrameHeaderSize || (GetU32(f + kFrameIdOff) & kIdNumberMask) != kCtlOpening) return kOpeningNotOpening;
  if (length < 14) return kOpeningTooShort;
  if (f[kOpenVersionOff] != kOpenVersion) return kOpeningVersion;
  if (GetU16(f + kOpenBodyLenOff) + kFrameHeaderSize != length) return kOpeningBodyLength;
  switch (f[kOpenTypeOff]) {
    case kOpenTypeRefuse:
      return length == kOpenRefuseLength ? kOpeningRefused274 : kOpeningRefused;
    case kOpenTypeAccept:
      return length == kOpenAcceptLength ? 0 : kOpeningAcceptLength;
    default:
      return kOpeningUnknownType;
  }
}

bool CClientSession::HandleFrame(ByteBuffer& frame) {
  if (!frame || frame.size() < kFrameHeaderSize) return false;
  if ((GetU32(frame.data() + kFrameIdOff) & kIdNumberMask) == kCtlIgnored) {
    frame.reset();
    return true;
  }
  if (m_bLinkReady) return HandleMessageFrame(frame);

  const int code = CheckOpening(frame);
  if (code != 0) {
    // The caller then breaks with 0: the events hear this code first.
    m_events.OnOpeningRefused(code);
    return false;
  }
  SetMaxFrameLength(GetU16(frame.data() + kOpenMaxFrameOff));
  frame.reset();
  m_bLinkReady = true;
  m_events.OnReady();
  return true;
}

// ---- sending ---------------------------------------------------------------

bool CClientSession::SendMsg(const uint8_t* pData, uint32_t nLength, uint32_t nKind, uint32_t nMsgId, int nPriority,
                             bool bCancelQueued, bool bCancelInTransit, bool bEncipher) {
  if (pData == nullptr) return false;
  if ((nMsgId & kIdNumberMask) < kFirstMessageId || (nMsgId & kClassMask) != kClassClientRequest) return false;
  if (nPriority < 0 || nPriority >= kPriorityCount) return false;
  if (nLength > UINT32_MAX - kMsgHeaderSize) return false;  // fullLength must fit its field
  if (nPriority != 0 && (bCancelQueued || bCancelInTransit)) return false;

  if (nPriority == 0) {
    uint32_t id = 0;
    if (bCancelInTransit && m_sendQueue.FirstFrameId(0, id)) {
      if (!CancelMsg(id, kStatusWithdrawn)) return false;
    }
    if (bCancelQueued) {
      while (m_sendQueue.FirstQueuedId(0, id)) {
        if (!CancelMsg(id, kStatusWithdrawn)) return false;
        // A message whose request was already closed (a status arrived for
        // it) is not withdrawn by CancelMsg: drop it here, or this never ends.
        uint32_t next = 0;
        if (m_sendQueue.FirstQueuedId(0, next) && next == id) m_sendQueue.PopQueued(0);
      }
    }
  }

  // The fragment count is 16 bits: refuse what would not fit.
  ByteBuffer block = EncodeMessage(pData, nLength, nKind, nMsgId, bEncipher ? &m_options.cipher : nullptr);
  if (!block) return false;
  if (FrameCount(GetU32(block.data() + kMsgStoredLenOff), m_sendQueue.FrameSize(nPriority)) > kMaxFramesPerMessage)
    return false;
  if (!m_sendQueue.QueueMessage(block, nPriority)) return false;
  try {
    m_pendingRequests[nMsgId] = nKind;
  } catch (const std::bad_alloc&) {
    m_sendQueue.RemoveQueued(nMsgId);
    return false;
  }
  m_events.OnOutput();
  return true;
}

bool CClientSession::SendStatus(uint32_t nMsgId, uint16_t nCode) {
  ByteBuffer f = MakeStatusFrame(nMsgId, nCode);
  if (!f || !m_sendQueue.QueueControl(f)) return false;
  m_events.OnOutput();
  return true;
}

bool CClientSession::SendControlFrame(ByteBuffer& frame) {
  if (frame.size() < kFrameHeaderSize || GetU16(frame.data() + kFrameLengthOff) != frame.size()) return false;
  uint8_t* h = frame.data();
  PutU32(h + kFrameIdOff, GetU32(h + kFrameIdOff) & kClassClientNotice);
  PutU16(h + kFrameCountOff, 1);
  PutU16(h + kFrameIndexOff, 0);
  if (!m_sendQueue.QueueControl(frame)) return false;
  m_events.OnOutput();
  return true;
}

bool CClientSession::CancelMsg(uint32_t nMsgId, uint16_t nCode) {
  auto it = m_pendingRequests.find(nMsgId);
  if (it == m_pendingRequests.end()) return true;
  m_pendingRequests.erase(it);
  if (m_sendQueue.RemoveQueued(nMsgId)) return true;  // nothing of it reached the peer
  m_sendQueue.DiscardFrames(nMsgId);
  const bool ok = SendStatus(nMsgId, nCode);
  m_reassembly.Drop(nMsgId);
  DropStream(nMsgId);
  return ok;
}

std::span<const uint8_t> CClientSession::Output() {
  if (m_sendFrame) return {m_sendFrame.data() + m_nSendOffset, m_sendFrame.size() - m_nSendOffset};
  if (m_sendQueue.Idle()) return {};
  if (m_sendQueue.HasControl()) {
    m_sendFrame = m_sendQueue.TakeControl();
  } else {
    m_sendFrame = m_sendQueue.NextFrame();
    if (!m_sendFrame) {  // a split failed and nothing else is queued
      Break(0);
      return {};
    }
    const FrameHeaderFields h = ReadFrameHeader(m_sendFrame.data());
    m_events.OnFrameSent(h.id, h.count, h.index, h.length);
  }
  m_nSendOffset = 0;
  return {m_sendFrame.data(), m_sendFrame.size()};
}

void CClientSession::Written(size_t n) {
  if (!m_sendFrame) return;
  m_nSendOffset = std::min(m_sendFrame.size(), m_nSendOffset + n);
  if (m_nSendOffset < m_sendFrame.size()) return;
  // A one-way message is closed once its last frame is out.
  const FrameHeaderFields h = ReadFrameHeader(m_sendFrame.data());
  if (h.index + 1 == h.count && (h.id & kClassMask) == kClassClientNotice) m_pendingRequests.erase(h.id);
  m_sendFrame.reset();
  m_nSendOffset = 0;
}

}  // namespace veltroy::proto
