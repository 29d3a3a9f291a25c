// The client session's message layer: the dispatch of arriving frames to
// reassembly, streaming and the envelope, the books of open ids, and the
// status frames of both directions.

#include <string>

#include "msg/wire.h"
#include "proto/client_session.h"
#include "proto/control.h"
#include "proto/envelope.h"

namespace veltroy::proto {

using namespace wire;

namespace {

constexpr size_t kFirstFrameMin = kFrameHeaderSize + kMsgHeaderSize;  // 28

bool IsLast(const FrameHeaderFields& f) { return static_cast<int>(f.index) == static_cast<int>(f.count) - 1; }

FrameHeaderFields Fields(const ByteBuffer& f) { return ReadFrameHeader(f.data()); }

}  // namespace

void CClientSession::Refusal(uint32_t nMsgId, const std::string& strWhy) {
  if (!strWhy.empty()) m_events.OnRefusal(nMsgId, strWhy);
}

// ---- receiving -------------------------------------------------------------

void CClientSession::DeliverAssembled(uint32_t nMsgId, bool bAnswerOwed) {
  ByteBuffer msg;
  uint32_t kind = 0;
  std::string strWhy;
  if (!m_reassembly.Assemble(nMsgId, m_options.cipher, kMaxMessageLength, msg, kind, &strWhy)) {
    Refusal(nMsgId, strWhy);
    Break(0);
    return;
  }
  if (Deliver(msg, kind, nMsgId)) return;  // a server request's entry stays: an answer is owed
  if (bAnswerOwed) m_serverMsgs.erase(nMsgId);
  if (!SendStatus(nMsgId, kStatusNotTaken)) Break(0);
}

bool CClientSession::Deliver(ByteBuffer& msg, uint32_t nKind, uint32_t nMsgId) {
  if (m_events.OnMsg(msg, nKind, nMsgId)) return true;
  msg.reset();
  return false;
}

bool CClientSession::HandleMessageFrame(ByteBuffer& frame) {
  if (!m_bLinkReady || !frame || frame.size() < kFrameHeaderSize) return false;
  const FrameHeaderFields f = Fields(frame);
  const uint32_t number = f.id & kIdNumberMask;
  if (number == kCtlStatus) return OnStatusFrame(frame);
  if (number < kFirstMessageId) return false;

  m_events.OnFrameArrived(f.id, f.count, f.index, f.length);
  if (!Live()) {  // the hook closed the socket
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

bool CClientSession::OnStatusFrame(ByteBuffer& frame) {
  uint32_t msgId = 0;
  uint16_t code = 0;
  if (!ReadStatusFrame(frame, msgId, code)) return false;
  frame.reset();

  switch (msgId & kClassMask) {
    case kClassClientRequest: {
      auto it = m_pendingRequests.find(msgId);
      if (it == m_pendingRequests.end()) break;
      const uint32_t kind = it->second;
      m_pendingRequests.erase(it);
      if (!m_sendQueue.DiscardFrames(msgId)) {
        m_reassembly.Drop(msgId);
        DropStream(msgId);
      }
      m_events.OnRequestStatus(msgId, kind, code);
      break;
    }
    case kClassServerRequest: {
      auto it = m_serverMsgs.find(msgId);
      if (it == m_serverMsgs.end()) break;
      const uint32_t kind = it->second;
      m_serverMsgs.erase(it);
      if (HasPartial(msgId)) {
        m_reassembly.Drop(msgId);
      } else {
        m_events.OnServerRequestStatus(msgId, kind, code);
      }
      break;
    }
    case kClassServerNotice: {
      if (m_serverMsgs.erase(msgId) != 0) m_reassembly.Drop(msgId);
      break;
    }
    default:
      break;  // no ClientNotice id is ever open
  }
  return true;
}

bool CClientSession::OnClientRequestFrame(ByteBuffer& frame) {
  const FrameHeaderFields f = Fields(frame);
  if (m_pendingRequests.count(f.id) == 0) {  // late or unknown response
    frame.reset();
    return true;
  }
  if (f.index == 0) {
    if (frame.size() < kFirstFrameMin) return false;
    if (!m_events.AcceptKind(GetU32(frame.data() + kFrameHeaderSize + kMsgKindOff))) {
      frame.reset();
      return SendStatus(f.id, kStatusKindRefused);
    }
    DropStream(f.id);  // a new first frame takes the place of the old reply
    if (m_events.WantStream(f.id)) return StartStream(frame);
    if (!m_reassembly.Start(frame)) return false;
  } else if (m_streams.count(f.id) != 0) {
    return ContinueStream(frame);
  } else {
    if (!m_reassembly.Append(frame)) return false;
  }
  if (!IsLast(f)) return true;

  m_pendingRequests.erase(f.id);
  DeliverAssembled(f.id);
  return true;
}

void CClientSession::DropStream(uint32_t nMsgId) {
  if (m_streams.erase(nMsgId) != 0) m_events.OnStreamEnd(nMsgId, false);
}

void CClientSession::EndStream(uint32_t nMsgId, CReplyStream::Result r) {
  m_streams.erase(nMsgId);
  m_pendingRequests.erase(nMsgId);  // later frames of it are dropped
  if (r == CReplyStream::Result::kRefused) {
    if (!SendStatus(nMsgId, kStatusNotTaken)) Break(0);
    return;
  }
  m_events.OnStreamEnd(nMsgId, false);
  Break(0);
}

bool CClientSession::StartStream(ByteBuffer& frame) {
  const FrameHeaderFields f = Fields(frame);
  Stream s;
  try {
    s.p = std::make_unique<CReplyStream>(m_options.cipher, kMaxHeldStreamBytes, m_options.pPool);
  } catch (const std::bad_alloc&) {
    return false;
  }
  s.count = f.count;
  std::string strWhy;
  if (s.p->Begin(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, f.id, &strWhy) !=
      CReplyStream::Result::kOk) {
    Refusal(f.id, strWhy);
    return false;
  }
  const uint32_t kind = s.p->Kind(), length = s.p->PayloadLength();
  try {
    m_streams.emplace(f.id, std::move(s));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!m_events.OnStreamBegin(f.id, kind, length)) {
    frame.reset();
    if (m_streams.count(f.id) != 0) EndStream(f.id, CReplyStream::Result::kRefused);
    return true;
  }
  FeedStream(frame, kFrameHeaderSize + kMsgHeaderSize);
  return true;
}

bool CClientSession::ContinueStream(ByteBuffer& frame) {
  const FrameHeaderFields f = Fields(frame);
  Stream& s = m_streams.at(f.id);
  if (f.count != s.count || static_cast<int>(f.index) != static_cast<int>(s.lastIndex) + 1) {
    // A protocol violation: the reply is lost with the connection.
    m_streams.erase(f.id);
    m_events.OnStreamEnd(f.id, false);
    return false;
  }
  s.lastIndex = f.index;
  FeedStream(frame, kFrameHeaderSize);
  return true;
}

void CClientSession::FeedStream(ByteBuffer& frame, size_t nSkip) {
  const FrameHeaderFields f = Fields(frame);
  auto it = m_streams.find(f.id);
  if (it == m_streams.end() || !Live()) {  // a hook closed the socket or dropped the reply
    frame.reset();
    return;
  }
  if (!it->second.p) {
    // A frame of a reply whose last piece is still being taken further up
    // (the receiver shows a box, whose loop reads on): the receiver is
    // refusing it, so the rest of it goes.
    frame.reset();
    m_streams.erase(it);
    m_pendingRequests.erase(f.id);
    if (!SendStatus(f.id, kStatusNotTaken)) Break(0);
    return;
  }
  // Held by a local: a hook may drop the reply from the books meanwhile.
  std::unique_ptr<CReplyStream> p = std::move(it->second.p);
  auto out = [this, id = f.id](const uint8_t* q, size_t n) { return Live() && m_events.OnStreamData(id, q, n); };
  std::string strWhy;
  CReplyStream::Result r = p->Feed(frame.data() + nSkip, frame.size() - nSkip, out, &strWhy);
  frame.reset();
  if (r == CReplyStream::Result::kOk && IsLast(f)) r = p->End(out, &strWhy);
  if (r == CReplyStream::Result::kBad) Refusal(f.id, strWhy);
  it = m_streams.find(f.id);
  if (it == m_streams.end()) return;  // dropped (and reported) by a hook
  if (r != CReplyStream::Result::kOk) {
    if (Live())
      EndStream(f.id, r);
    else
      m_streams.erase(it);
    return;
  }
  if (!IsLast(f)) {
    it->second.p = std::move(p);
    return;
  }
  m_streams.erase(it);
  m_pendingRequests.erase(f.id);
  m_events.OnStreamEnd(f.id, true);
}

// The first-to-last bookkeeping shared by server requests and notices of
// several frames. Returns true when the frame completed its message; false
// otherwise, with bResult holding what OnFrame is to return.
bool CClientSession::CollectServerFrame(ByteBuffer& frame, bool& bResult) {
  const FrameHeaderFields f = Fields(frame);
  bResult = true;
  if (f.index == 0) {
    if (frame.size() < kFirstFrameMin) {
      bResult = false;
      return false;
    }
    const uint32_t kind = GetU32(frame.data() + kFrameHeaderSize + kMsgKindOff);
    if (!m_events.AcceptKind(kind)) {
      frame.reset();
      bResult = SendStatus(f.id, kStatusKindRefused);
      return false;
    }
    if (!m_reassembly.Start(frame)) {
      bResult = false;
      return false;
    }
    try {
      m_serverMsgs[f.id] = kind;
    } catch (const std::bad_alloc&) {
      m_reassembly.Drop(f.id);
      Break(0);
      return false;
    }
  } else {
    if (m_serverMsgs.count(f.id) == 0) {  // refused or withdrawn: drop the rest silently
      frame.reset();
      return false;
    }
    if (!m_reassembly.Append(frame)) {
      bResult = false;
      return false;
    }
  }
  return IsLast(f);
}

bool CClientSession::OnServerRequestFrame(ByteBuffer& frame) {
  const uint32_t id = Fields(frame).id;
  bool bResult = true;
  if (!CollectServerFrame(frame, bResult)) return bResult;

  DeliverAssembled(id, true);
  return true;
}

bool CClientSession::OnServerNoticeFrame(ByteBuffer& frame) {
  const FrameHeaderFields f = Fields(frame);
  if (f.count == 1) {
    // One frame: decoded straight from the frame, no PartialMsg.
    if (frame.size() < kFirstFrameMin) return false;
    if (!m_events.AcceptKind(GetU32(frame.data() + kFrameHeaderSize + kMsgKindOff))) {
      frame.reset();
      return SendStatus(f.id, kStatusKindRefused);
    }
    ByteBuffer msg;
    uint32_t kind = 0;
    std::string strWhy;
    if (!DecodeEnvelope(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, f.id, m_options.cipher,
                        kMaxMessageLength, msg, kind, &strWhy, m_options.fnLargeBlockBacking)) {
      Refusal(f.id, strWhy);
      return false;
    }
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

}  // namespace veltroy::proto
