#include "session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "msg/wire.h"
#include "object_store.h"
#include "proto/control.h"
#include "proto/envelope.h"
#include "proto/send_queue.h"

namespace veltroy::server {

using namespace veltroy::wire;

namespace {

// Offsets of the installer's opening frame that the server checks.
constexpr size_t kOpenKindOff = 24, kOpenRestLenOff = 84, kOpenCountOff = 187, kOpenMinLength = 195;
constexpr size_t kMaxRefusedIds = 16;
// Reached when a peer sends messages that each earn a status frame but does not read the answers;
// Paused then stops the input.
constexpr size_t kMaxQueuedControl = 16;

}  // namespace

// The total budget lets kMaxPartialMessages messages grow to full size side by side, with 8 KiB to
// spare for each.
CServerSession::CServerSession(std::shared_ptr<const CRelease> pRelease)
    : m_pRelease(std::move(pRelease)),
      m_reassembly(proto::ReassemblyLimits{kMaxPartialMessages * (kMaxMessageBytes + 8 * 1024), kMaxPartialMessages,
                                           kMaxMessageBytes}) {}

bool CServerSession::Paused() const {
  return m_state == State::kEnded || m_replies.size() >= kMaxQueuedReplies || m_control.size() >= kMaxQueuedControl ||
         m_nOwnedBytes >= kMaxOwnedBytes;
}

// The batch in flight has to be counted separately, since PrepareWrite has already moved its
// control frames out of m_control.
bool CServerSession::HasOutput() const { return m_bInFlight || !m_control.empty() || !m_replies.empty(); }

// Returns how many bytes were consumed, which is less than n when the session pauses. The caller
// must keep the rest and offer it again after a write.
size_t CServerSession::Feed(const uint8_t* p, size_t n) {
  size_t i = 0;
  try {
    while (i < n && !Paused()) {
      size_t used = 0;
      const proto::EDecode r = m_decoder.Feed(p + i, n - i, &used);
      i += used;
      // This check comes before the kBad one, so a first frame that cannot be decoded is answered
      // with a refusing frame too. It already acts on kHeader, so a wrong first frame is refused
      // without waiting for its body.
      const proto::FrameHeaderFields h = m_decoder.Header();
      // Only an opening frame with a body may come first.
      if (m_state == State::kOpening && r != proto::EDecode::kNeedMore &&
          ((r != proto::EDecode::kHeader && r != proto::EDecode::kFrame) || (h.id & kIdNumberMask) != kCtlOpening ||
           h.length <= kFrameHeaderSize)) {
        Refuse("first frame is not an opening frame");
        break;
      }
      if (r == proto::EDecode::kBad) {
        Violation(m_decoder.Error());
        break;
      }
      if (r != proto::EDecode::kFrame) {
        if (r == proto::EDecode::kNeedMore) break;
        continue;  // the body follows, or a keep-alive was absorbed
      }
      ByteBuffer frame = m_decoder.TakeFrame();
      ConsumeFrame(frame);
    }
  } catch (const std::bad_alloc&) {
    Violation("out of memory");
  }
  return i;
}

void CServerSession::ConsumeFrame(ByteBuffer& frame) {
  if (m_state == State::kOpening) return HandleOpening(frame);
  const proto::FrameHeaderFields h = proto::ReadFrameHeader(frame.data());
  // The decoder checks the index of frames with a body only.
  if (h.index >= h.count)
    return Violation("fragment index " + std::to_string(h.index) + " of " + std::to_string(h.count));
  const uint32_t nNumber = h.id & kIdNumberMask;
  if (nNumber == kCtlIgnored) return;
  if (nNumber == kCtlStatus) return HandleStatus(frame);
  if (nNumber < kFirstMessageId) return Violation("unexpected control frame " + std::to_string(nNumber));
  HandleMessageFrame(frame);
}

void CServerSession::HandleOpening(const ByteBuffer& frame) {
  // The checks run from short to long, so that a field is read only once the frame is known to
  // contain it.
  const uint8_t* f = frame.data();
  const size_t n = frame.size();
  if (n < 14) return Refuse("opening frame shorter than 14 bytes");
  if (f[kOpenVersionOff] != kOpenVersion) return Refuse("opening frame version " + std::to_string(f[kOpenVersionOff]));
  if (GetU16(f + kOpenBodyLenOff) + kFrameHeaderSize != n) return Refuse("opening frame body length does not match");
  if (f[kOpenTypeOff] != kOpenTypeClient) return Refuse("opening frame type " + std::to_string(f[kOpenTypeOff]));
  if (n < kOpenMinLength + 10) return Refuse("opening frame too short for a product id");
  const uint32_t nIds = GetU32(f + kOpenCountOff);
  // With one product the frame is 195 + 10 = 205 bytes, and the field at 84 must then hold 205 -
  // 88 = 117. The 64-bit product matters: in 32 bits a count of 429496730 would wrap to 4.
  if (nIds == 0 || kOpenMinLength + 10ull * nIds != n) return Refuse("opening frame product count does not match");
  if (GetU32(f + kOpenRestLenOff) != n - 88) return Refuse("opening frame field 84 does not match");
  if (GetU32(f + kOpenKindOff) != kInstallerKind) return Refuse("opening frame of another message kind");
  m_productIds.clear();
  // Ids lie 10 bytes apart, at 191, 201 and so on, right behind the four-byte count at 187.
  for (uint32_t i = 0; i < nIds; ++i) m_productIds.push_back(GetU32(f + 191 + 10 * i));

  ByteBuffer accept = proto::MakeOpeningFrame(kOpenTypeAccept, kOpenAcceptLength);
  if (!accept) throw std::bad_alloc();
  // Announces the frame size by which PrepareWrite later cuts the replies.
  PutU16(accept.data() + kOpenMaxFrameOff, m_pRelease->FrameSize());
  QueueControl(std::move(accept));
  m_state = State::kReady;
}

// Replies are only marked here, because the batch in flight may still point into them;
// PrepareWrite and WriteDone remove them later. A request that has only partly arrived is dropped
// from reassembly.
void CServerSession::HandleStatus(const ByteBuffer& frame) {
  uint32_t nMsgId = 0;
  uint16_t nCode = 0;
  if (!proto::ReadStatusFrame(frame, nMsgId, nCode)) return Violation("malformed status frame");
  if ((nMsgId & kClassMask) != kClassClientRequest) return;
  // The installer withdrew the request or refused our reply: stop sending
  // it. Frames already written are dropped by the installer.
  for (Reply& r : m_replies)
    if (r.nMsgId == nMsgId) r.bCancelled = true;
  m_reassembly.Drop(nMsgId);
}

void CServerSession::HandleMessageFrame(ByteBuffer& frame) {
  const proto::FrameHeaderFields h = proto::ReadFrameHeader(frame.data());
  const uint32_t nClass = h.id & kClassMask;
  if (nClass != kClassClientRequest && nClass != kClassClientNotice)
    return Violation("message frame of a server class");

  std::string strWhy;
  if (h.index == 0) {
    if (frame.size() < kFrameHeaderSize + kMsgHeaderSize) return Violation("first frame shorter than 28 bytes");
    const uint8_t* m = frame.data() + kFrameHeaderSize;
    // One-way notices mean nothing to this server; other kinds neither.
    if (nClass == kClassClientNotice || GetU32(m + kMsgKindOff) != kInstallerKind) {
      m_reassembly.Drop(h.id);
      if (h.count > 1) {
        // The remaining fragments of a refused message still arrive, and without this entry they
        // would count as fragments of an unknown message and end the session. The oldest id makes
        // way when 16 are held.
        if (m_refused.size() >= kMaxRefusedIds) m_refused.erase(m_refused.begin());
        m_refused.push_back(h.id);
      }
      QueueStatus(h.id, kStatusKindRefused);
      return;
    }
    if (GetU32(m + kMsgStoredLenOff) > kMaxMessageBytes) return Violation("message longer than 64 KiB");
    // A message in one frame skips reassembly and is decoded from the frame's own buffer.
    if (h.count == 1) return HandleMessage(h.id, frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize);
    if (!m_reassembly.Start(frame, &strWhy)) return Violation(strWhy);
    return;
  }

  if (!m_reassembly.Has(h.id)) {
    if (std::find(m_refused.begin(), m_refused.end(), h.id) != m_refused.end()) return;  // refused kind
    return Violation("fragment of an unknown message");
  }
  if (!m_reassembly.Append(frame, &strWhy)) return Violation(strWhy);
  // With three fragments, indexes 0 and 1 return here or earlier and index 2 goes on to assemble
  // the message.
  if (h.index + 1 < h.count) return;
  ByteBuffer body;
  uint32_t nKind = 0;
  if (!m_reassembly.Assemble(h.id, m_pRelease->Cipher(), kMaxMessageBytes, body, nKind, &strWhy))
    return Violation(strWhy);
  HandleRequest(h.id, body.data(), body.size());
}

void CServerSession::HandleMessage(uint32_t nMsgId, uint8_t* e, size_t n) {
  ByteBuffer body;
  uint32_t nKind = 0;
  std::string strWhy;
  if (!proto::DecodeEnvelope(e, n, nMsgId, m_pRelease->Cipher(), kMaxMessageBytes, body, nKind, &strWhy))
    return Violation(strWhy);
  HandleRequest(nMsgId, body.data(), body.size());
}

void CServerSession::HandleRequest(uint32_t nMsgId, const uint8_t* b, size_t n) {
  try {
    if (n < 8) return QueueError(nMsgId, kErrWrongLength);
    const uint32_t nKind = GetU32(b);
    const uint32_t nLength = GetU32(b + 4);
    if (nKind == kRequestList) {
      if (n != kListRequestSize || nLength != kListRequestSize) return QueueError(nMsgId, kErrWrongLength);
      m_bListServed = true;
      return QueueReply(nMsgId, m_pRelease->ListReply(), false);
    }
    if (nKind == kRequestFile) {
      if (n != kFileRequestSize || nLength != kFileRequestSize) return QueueError(nMsgId, kErrWrongLength);
      ++m_nFileRequests;
      const ServedFile* pFile = m_pRelease->FindFile(GetU32(b + 8), GetU32(b + 12));
      if (!pFile) return QueueError(nMsgId, kErrFileNotFound);
      m_pRelease->NoteFileAsked();
      return QueueReply(nMsgId, pFile->reply, true);
    }
    if (nKind == kRequestObject && m_pRelease->Objects()) {
      if (n != kObjectRequestSize || nLength != kObjectRequestSize) return QueueError(nMsgId, kErrWrongLength);
      return QueueObject(nMsgId, b + kObjectRequestDigestOff);
    }
    QueueError(nMsgId, kErrUnknownKind);
  } catch (const std::bad_alloc&) {
    // The queues could not grow: tell the installer, or give up.
    try {
      QueueError(nMsgId, kErrNoMemory);
    } catch (const std::bad_alloc&) {
      Violation("out of memory");
    }
  }
}

// The body is not copied: pReply points into the release, which m_pRelease keeps alive. Only the
// message header is built per reply, as it carries the request's id. PrepareWrite hands out
// pointers to that header, so a queued Reply must stay at its address while others are added
// during a write.
void CServerSession::QueueReply(uint32_t nMsgId, const EncodedReply& reply, bool bFile) {
  Reply r;
  r.nMsgId = nMsgId;
  r.pReply = &reply;
  r.bFile = bFile;
  proto::MsgHeaderFields h;
  h.compression = reply.nCompression;
  h.cipher = reply.nCipher;
  h.kind = kInstallerKind;
  h.msgId = nMsgId;
  h.fullLength = static_cast<uint32_t>(kMsgHeaderSize + reply.nBodyLength);
  h.storedLength = static_cast<uint32_t>(kMsgHeaderSize + reply.Size());
  proto::PutMsgHeader(r.header.data(), h);
  // Offsets in a reply count from its message header, so payload byte 0 is at kMsgHeaderSize.
  r.nTotal = kMsgHeaderSize + reply.Size();
  r.nCount =
      static_cast<uint16_t>(proto::FrameCount(r.nTotal, m_pRelease->FrameSize()));  // the release checked it fits
  m_replies.push_back(r);
}

void CServerSession::QueueObject(uint32_t nMsgId, const uint8_t* pDigest) {
  Sha256Digest digest;
  std::memcpy(digest.data(), pDigest, digest.size());
  std::vector<uint8_t> data;
  if (!m_pRelease->Objects()->Read(digest, data)) return QueueError(nMsgId, kErrFileNotFound);
  // Laid out as a FileReply of stored data; enciphered as the release is.
  auto pReply = std::make_shared<EncodedReply>();
  const size_t nBody = kFileReplyHeaderSize + data.size();
  pReply->payload.p = std::make_unique_for_overwrite<uint8_t[]>(nBody);
  pReply->payload.nLength = nBody;
  uint8_t* p = pReply->payload.p.get();
  std::memset(p, 0, kFileReplyHeaderSize);
  PutU32(p, kReplyObject);
  p[kFileReplyMethodOff] = kMethodStored;
  PutU32(p + kFileReplyContentSizeOff, static_cast<uint32_t>(data.size()));
  PutU32(p + kFileReplyDataSizeOff, static_cast<uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(p + kFileReplyHeaderSize, data.data(), data.size());
  pReply->nBodyLength = static_cast<uint32_t>(nBody);
  if (m_pRelease->ListReply().nCipher) {
    proto::EncipherPayload(p, nBody, m_pRelease->Cipher());
    pReply->nCipher = 1;
  }
  QueueReply(nMsgId, *pReply, false);
  m_replies.back().pOwned = pReply;
  m_nOwnedBytes += nBody;
}

void CServerSession::PopReply() {
  if (m_replies.front().pOwned) m_nOwnedBytes -= m_replies.front().pOwned->Size();
  m_replies.pop_front();
}

void CServerSession::QueueError(uint32_t nMsgId, uint32_t nCode) {
  QueueReply(nMsgId, m_pRelease->ErrorReply(nCode), false);
}

void CServerSession::QueueStatus(uint32_t nMsgId, uint16_t nCode) {
  ByteBuffer f = proto::MakeStatusFrame(nMsgId, nCode);
  if (!f) throw std::bad_alloc();
  QueueControl(std::move(f));
}

void CServerSession::QueueControl(ByteBuffer frame) { m_control.push_back(std::move(frame)); }

bool CServerSession::QueueKeepAlive() {
  // A keep-alive is pointless when other output is waiting or being written. The caller starts a
  // write only on true.
  if (m_state != State::kReady || HasOutput()) return false;
  ByteBuffer f = proto::MakeControlFrame(kCtlKeepAlive, kFrameHeaderSize);
  if (!f) return false;
  QueueControl(std::move(f));
  return true;
}

std::string CServerSession::CipherHint() const {
  if (m_pRelease->ListReply().nCipher != 1 || !m_bListServed || m_nFileRequests != 0 || m_pRelease->FileCount() == 0)
    return {};
  // Not the key when other installers went on after this very list (an
  // update with nothing to fetch leaves the same way), nor when the list is
  // signed (the installer may have refused its signature, serial or expiry:
  // its box says so).
  if (m_pRelease->FileAsked() || m_pRelease->SignedList()) return {};
  return " (the installer left after the enciphered file list without asking for a file: it may not have "
         "deciphered it; its cipher key and this server's may differ)";
}

// PrepareWrite sees m_bViolation and leaves the replies out. The first end reason is kept, here
// and in Refuse, because later ones tend to be consequences.
void CServerSession::Violation(const std::string& strReason) {
  m_bViolation = true;
  m_state = State::kEnded;
  if (m_strEndReason.empty()) m_strEndReason = "protocol violation: " + strReason;
}

void CServerSession::Refuse(const std::string& strReason) {
  // Without memory for the refusing frame the connection just closes.
  if (ByteBuffer f = proto::MakeOpeningFrame(kOpenTypeRefuse, kOpenRefuseLength)) QueueControl(std::move(f));
  m_bCloseAfterDrain = true;
  m_state = State::kEnded;
  if (m_strEndReason.empty()) m_strEndReason = "refused: " + strReason;
}

bool CServerSession::PrepareWrite(std::vector<Span>& spans) {
  spans.clear();
  if (m_bInFlight) return false;
  m_inflightControl.clear();
  while (!m_control.empty()) {
    m_inflightControl.push_back(std::move(m_control.front()));
    m_control.pop_front();
  }
  for (const ByteBuffer& f : m_inflightControl) spans.push_back({f.data(), f.size()});

  m_nInflightFrames = 0;
  m_nInflightReplies = 0;
  m_nLastReplyFrames = 0;
  while (!m_replies.empty() && m_replies.front().bCancelled) PopReply();
  // A violation ends the session without flushing replies.
  if (!m_bViolation && !m_replies.empty()) {
    const size_t nPiece = m_pRelease->FrameSize() - kFrameHeaderSize;
    const uint8_t* pPack = m_pRelease->PackMap();
    if (m_frameHeaders.size() < kMaxBatchFrames) m_frameHeaders.resize(kMaxBatchFrames);
    size_t nBytes = 0;
    // Whole frames of the queued replies in order, several small replies in
    // one write; a withdrawn reply behind the first ends the batch (it is
    // dropped when it reaches the head).
    for (size_t i = 0; i < m_replies.size(); ++i) {
      Reply& r = m_replies[i];
      if (r.bCancelled || m_nInflightFrames >= kMaxBatchFrames || nBytes >= kMaxBatchBytes) break;
      const uint8_t* pPayload = r.pReply->Data();
      size_t nOff = r.nOffset;
      uint16_t nIndex = r.nNextIndex;
      size_t nFrames = 0;
      while (nOff < r.nTotal && m_nInflightFrames < kMaxBatchFrames && nBytes < kMaxBatchBytes) {
        const size_t nLen = std::min(nPiece, r.nTotal - nOff);
        auto& h = m_frameHeaders[m_nInflightFrames++];
        ++nFrames;
        proto::PutFrameHeader(h.data(), r.nMsgId, r.nCount, nIndex++, static_cast<uint16_t>(nLen + kFrameHeaderSize));
        spans.push_back({h.data(), h.size()});
        size_t nFrom = nOff;
        const size_t nTo = nOff + nLen;
        if (nFrom < kMsgHeaderSize) {
          const size_t nEnd = std::min(nTo, kMsgHeaderSize);
          spans.push_back({r.header.data() + nFrom, nEnd - nFrom});
          nFrom = nEnd;
        }
        if (nFrom < nTo && pPayload) spans.push_back({pPayload + (nFrom - kMsgHeaderSize), nTo - nFrom});
        if (nFrom < nTo && !pPayload) {
          const uint64_t nAt = r.pReply->nFileOffset + (nFrom - kMsgHeaderSize);
          // The mapped pack goes with the headers in one sendmsg; the file
          // by sendfile when it is not mapped.
          if (pPack && nAt + (nTo - nFrom) <= m_pRelease->PackMapSize())
            spans.push_back({pPack + nAt, nTo - nFrom, m_pRelease->PackFd(), nAt});
          else
            spans.push_back({nullptr, nTo - nFrom, m_pRelease->PackFd(), nAt});
        }
        nOff = nTo;
        nBytes += nLen + kFrameHeaderSize;
      }
      ++m_nInflightReplies;
      m_nLastReplyFrames = nFrames;
      m_nInflightEnd = nOff;
      if (nOff < r.nTotal) break;  // the batch is full
    }
  }
  if (spans.empty()) return false;
  m_nInflightBytes = 0;
  for (const Span& s : spans) m_nInflightBytes += s.n;
  m_bInFlight = true;
  return true;
}

void CServerSession::WriteDone() {
  if (!m_bInFlight) return;
  m_bInFlight = false;
  m_inflightControl.clear();
  m_nBytesWritten += m_nInflightBytes;
  // Every reply of the batch but the last was written completely.
  for (size_t k = 0; k + 1 < m_nInflightReplies; ++k) {
    if (m_replies.front().bFile && !m_replies.front().bCancelled) ++m_nFilesServed;
    PopReply();
  }
  if (m_nInflightReplies > 0) {
    Reply& r = m_replies.front();
    r.nOffset = m_nInflightEnd;
    r.nNextIndex = static_cast<uint16_t>(r.nNextIndex + m_nLastReplyFrames);
    if (r.nOffset >= r.nTotal) {
      if (r.bFile && !r.bCancelled) ++m_nFilesServed;
      PopReply();
    } else if (r.bCancelled) {
      PopReply();  // withdrawn part-way: the rest is not wanted
    }
  }
  m_nInflightFrames = m_nInflightReplies = m_nLastReplyFrames = 0;
}

}  // namespace veltroy::server
