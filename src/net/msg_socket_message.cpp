// The message layer: the books of open ids, and the dispatch of arriving
// frames to the protocol core's reassembly and envelope; status frames.

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>

#include "msg/wire.h"
#include "net/msg_socket.h"
#include "platform/run_log.h"
#include "proto/control.h"
#include "proto/envelope.h"

namespace veltroy {

using namespace wire;

namespace {

constexpr size_t kFirstFrameMin = kFrameHeaderSize + kMsgHeaderSize;  // 28

struct FrameFields {
  uint32_t id;
  uint16_t count, index, length;
};

FrameFields Fields(const ByteBuffer& f) {
  const uint8_t* h = f.data();
  return {GetU32(h + kFrameIdOff), GetU16(h + kFrameCountOff), GetU16(h + kFrameIndexOff), GetU16(h + kFrameLengthOff)};
}

bool IsLast(const FrameFields& f) { return static_cast<int>(f.index) == static_cast<int>(f.count) - 1; }

// A message the decoder refused ends the connection with a bare network
// error; the run log keeps why.
void LogRefusal(uint32_t nMsgId, const std::string& strWhy) {
  if (!strWhy.empty() && RunLogOpen()) RunLog("message " + std::to_string(nMsgId) + " refused: " + strWhy);
}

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
  ByteBuffer block = proto::EncodeMessage(pData, nLength, nKind, nMsgId, bEncipher ? &m_cipher : nullptr);
  if (!block) return false;
  if (proto::FrameCount(GetU32(block.data() + kMsgStoredLenOff), m_sendQueue.FrameSize(nPriority)) >
      kMaxFramesPerMessage)
    return false;
  if (!m_sendQueue.QueueMessage(block, nPriority)) return false;
  try {
    m_pendingRequests[nMsgId] = nKind;
  } catch (const std::bad_alloc&) {
    m_sendQueue.RemoveQueued(nMsgId);
    return false;
  }
  OnSend(0);
  return true;
}

bool CMsgSocket::SendStatus(uint32_t nMsgId, uint16_t nCode) {
  ByteBuffer f = proto::MakeStatusFrame(nMsgId, nCode);
  if (!f || !m_sendQueue.QueueControl(f)) return false;
  OnSend(0);
  return true;
}

bool CMsgSocket::SendControlFrame(ByteBuffer& frame) {
  if (frame.size() < kFrameHeaderSize || GetU16(frame.data() + kFrameLengthOff) != frame.size()) return false;
  uint8_t* h = frame.data();
  PutU32(h + kFrameIdOff, GetU32(h + kFrameIdOff) & kClassClientNotice);
  PutU16(h + kFrameCountOff, 1);
  PutU16(h + kFrameIndexOff, 0);
  if (!m_sendQueue.QueueControl(frame)) return false;
  OnSend(0);
  return true;
}

bool CMsgSocket::CancelMsg(uint32_t nMsgId, uint16_t nCode) {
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

// ---- receiving -------------------------------------------------------------

void CMsgSocket::DeliverAssembled(uint32_t nMsgId) {
  ByteBuffer msg;
  uint32_t kind = 0;
  std::string strWhy;
  if (!m_reassembly.Assemble(nMsgId, m_cipher, kMaxMessageLength, msg, kind, &strWhy)) {
    LogRefusal(nMsgId, strWhy);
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
  uint32_t msgId = 0;
  uint16_t code = 0;
  if (!proto::ReadStatusFrame(frame, msgId, code)) return false;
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
      OnRequestStatus(msgId, kind, code);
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
        OnServerRequestStatus(msgId, kind, code);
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
    DropStream(f.id);  // a new first frame takes the place of the old reply
    if (WantStream(f.id)) return StartStream(frame);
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

void CMsgSocket::DropStream(uint32_t nMsgId) {
  if (m_streams.erase(nMsgId) != 0) OnStreamEnd(nMsgId, false);
}

void CMsgSocket::EndStream(uint32_t nMsgId, proto::CReplyStream::Result r) {
  m_streams.erase(nMsgId);
  m_pendingRequests.erase(nMsgId);  // later frames of it are dropped
  if (r == proto::CReplyStream::Result::kRefused) {
    if (!SendStatus(nMsgId, kStatusNotTaken)) Break(0);
    return;
  }
  OnStreamEnd(nMsgId, false);
  Break(0);
}

bool CMsgSocket::StartStream(ByteBuffer& frame) {
  const FrameFields f = Fields(frame);
  Stream s;
  try {
    s.p = std::make_unique<proto::CReplyStream>(m_cipher, kMaxHeldStreamBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  s.count = f.count;
  std::string strWhy;
  if (s.p->Begin(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, f.id, &strWhy) !=
      proto::CReplyStream::Result::kOk) {
    LogRefusal(f.id, strWhy);
    return false;
  }
  const uint32_t kind = s.p->Kind(), length = s.p->PayloadLength();
  try {
    m_streams.emplace(f.id, std::move(s));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!OnStreamBegin(f.id, kind, length)) {
    frame.reset();
    if (m_streams.count(f.id) != 0) EndStream(f.id, proto::CReplyStream::Result::kRefused);
    return true;
  }
  FeedStream(frame, kFrameHeaderSize + kMsgHeaderSize);
  return true;
}

bool CMsgSocket::ContinueStream(ByteBuffer& frame) {
  const FrameFields f = Fields(frame);
  Stream& s = m_streams.at(f.id);
  if (f.count != s.count || static_cast<int>(f.index) != static_cast<int>(s.lastIndex) + 1) {
    // A protocol violation: the reply is lost with the connection.
    m_streams.erase(f.id);
    OnStreamEnd(f.id, false);
    return false;
  }
  s.lastIndex = f.index;
  FeedStream(frame, kFrameHeaderSize);
  return true;
}

void CMsgSocket::FeedStream(ByteBuffer& frame, size_t nSkip) {
  const FrameFields f = Fields(frame);
  auto it = m_streams.find(f.id);
  if (it == m_streams.end() || !IsOpen()) {  // a hook closed the socket or dropped the reply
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
  std::unique_ptr<proto::CReplyStream> p = std::move(it->second.p);
  auto out = [this, id = f.id](const uint8_t* q, size_t n) { return IsOpen() && OnStreamData(id, q, n); };
  std::string strWhy;
  proto::CReplyStream::Result r = p->Feed(frame.data() + nSkip, frame.size() - nSkip, out, &strWhy);
  frame.reset();
  if (r == proto::CReplyStream::Result::kOk && IsLast(f)) r = p->End(out, &strWhy);
  if (r == proto::CReplyStream::Result::kBad) LogRefusal(f.id, strWhy);
  it = m_streams.find(f.id);
  if (it == m_streams.end()) return;  // dropped (and reported) by a hook
  if (r != proto::CReplyStream::Result::kOk) {
    if (IsOpen())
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
  OnStreamEnd(f.id, true);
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

bool CMsgSocket::OnServerRequestFrame(ByteBuffer& frame) {
  const uint32_t id = Fields(frame).id;
  bool bResult = true;
  if (!CollectServerFrame(frame, bResult)) return bResult;

  ByteBuffer msg;
  uint32_t kind = 0;
  std::string strWhy;
  if (!m_reassembly.Assemble(id, m_cipher, kMaxMessageLength, msg, kind, &strWhy)) {
    LogRefusal(id, strWhy);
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
    std::string strWhy;
    if (!proto::DecodeEnvelope(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, f.id, m_cipher,
                               kMaxMessageLength, msg, kind, &strWhy)) {
      LogRefusal(f.id, strWhy);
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

}  // namespace veltroy
