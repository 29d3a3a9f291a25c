#include "session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "msg/cipher.h"
#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"

namespace veltroy::server {

using namespace veltroy::wire;

namespace {

// Offsets of the installer's opening frame that the server checks.
constexpr size_t kOpenKindOff = 24, kOpenRestLenOff = 84, kOpenCountOff = 187, kOpenMinLength = 195;
constexpr size_t kMaxRefusedIds = 16;
constexpr size_t kMaxQueuedControl = 16;

std::vector<uint8_t> ControlFrame(uint32_t nId, size_t nLength) {
  std::vector<uint8_t> f(nLength, 0);
  PutU32(&f[kFrameIdOff], nId);
  PutU16(&f[kFrameCountOff], 1);
  PutU16(&f[kFrameIndexOff], 0);
  PutU16(&f[kFrameLengthOff], static_cast<uint16_t>(nLength));
  return f;
}

std::vector<uint8_t> OpeningFrame(uint8_t nType, size_t nLength) {
  std::vector<uint8_t> f = ControlFrame(kCtlOpening, nLength);
  PutU16(&f[kOpenBodyLenOff], static_cast<uint16_t>(nLength - kFrameHeaderSize));
  f[kOpenVersionOff] = kOpenVersion;
  f[kOpenTypeOff] = nType;
  return f;
}

}  // namespace

CServerSession::CServerSession(std::shared_ptr<const CRelease> pRelease) : m_pRelease(std::move(pRelease)) {}

bool CServerSession::Paused() const {
  return m_state == State::kEnded || m_replies.size() >= kMaxQueuedReplies || m_control.size() >= kMaxQueuedControl;
}

bool CServerSession::HasOutput() const { return m_bInFlight || !m_control.empty() || !m_replies.empty(); }

size_t CServerSession::Feed(const uint8_t* p, size_t n) {
  size_t i = 0;
  try {
    while (i < n && !Paused()) {
      if (m_nHdr < kFrameHeaderSize) {
        const size_t k = std::min(kFrameHeaderSize - m_nHdr, n - i);
        std::memcpy(m_hdr.data() + m_nHdr, p + i, k);
        m_nHdr += k;
        i += k;
        if (m_nHdr < kFrameHeaderSize) break;

        const uint32_t nId = GetU32(&m_hdr[kFrameIdOff]);
        const uint16_t nCount = GetU16(&m_hdr[kFrameCountOff]);
        const uint16_t nIndex = GetU16(&m_hdr[kFrameIndexOff]);
        const uint16_t nLength = GetU16(&m_hdr[kFrameLengthOff]);
        if (m_state == State::kOpening) {
          if ((nId & kIdNumberMask) != kCtlOpening || nLength <= kFrameHeaderSize) {
            Refuse("first frame is not an opening frame");
            break;
          }
        } else {
          if (nLength < kFrameHeaderSize) {
            Violation("frame length " + std::to_string(nLength));
            break;
          }
          if (nLength == kFrameHeaderSize && (nId & kIdNumberMask) == kCtlKeepAlive) {
            if (nCount != 1 || nIndex != 0) {
              Violation("malformed keep-alive");
              break;
            }
            m_nHdr = 0;
            continue;
          }
          if (nIndex >= nCount) {
            Violation("fragment index " + std::to_string(nIndex) + " of " + std::to_string(nCount));
            break;
          }
        }
        m_nFrameLength = nLength;
        m_frame.resize(nLength);
        std::memcpy(m_frame.data(), m_hdr.data(), kFrameHeaderSize);
        m_nFrameFill = kFrameHeaderSize;
      }
      const size_t k = std::min(m_nFrameLength - m_nFrameFill, n - i);
      if (k) std::memcpy(m_frame.data() + m_nFrameFill, p + i, k);
      m_nFrameFill += k;
      i += k;
      if (m_nFrameFill < m_nFrameLength) break;
      m_nHdr = 0;
      m_nFrameFill = 0;
      ConsumeFrame(m_frame.data(), m_nFrameLength);
      // A large frame's buffer is not kept around between frames.
      if (m_frame.capacity() > 8192) std::vector<uint8_t>().swap(m_frame);
    }
  } catch (const std::bad_alloc&) {
    Violation("out of memory");
  }
  return i;
}

void CServerSession::ConsumeFrame(const uint8_t* pFrame, size_t n) {
  if (m_state == State::kOpening) return HandleOpening(pFrame, n);
  const uint32_t nNumber = GetU32(pFrame + kFrameIdOff) & kIdNumberMask;
  if (nNumber == kCtlIgnored) return;
  if (nNumber == kCtlStatus) return HandleStatus(pFrame, n);
  if (nNumber < kFirstMessageId) return Violation("unexpected control frame " + std::to_string(nNumber));
  HandleMessageFrame(pFrame, n);
}

void CServerSession::HandleOpening(const uint8_t* f, size_t n) {
  if (n < 14) return Refuse("opening frame shorter than 14 bytes");
  if (f[kOpenVersionOff] != kOpenVersion) return Refuse("opening frame version " + std::to_string(f[kOpenVersionOff]));
  if (GetU16(f + kOpenBodyLenOff) + kFrameHeaderSize != n) return Refuse("opening frame body length does not match");
  if (f[kOpenTypeOff] != kOpenTypeClient) return Refuse("opening frame type " + std::to_string(f[kOpenTypeOff]));
  if (n < kOpenMinLength + 10) return Refuse("opening frame too short for a product id");
  const uint32_t nIds = GetU32(f + kOpenCountOff);
  if (nIds == 0 || kOpenMinLength + 10ull * nIds != n) return Refuse("opening frame product count does not match");
  if (GetU32(f + kOpenRestLenOff) != n - 88) return Refuse("opening frame field 84 does not match");
  if (GetU32(f + kOpenKindOff) != kInstallerKind) return Refuse("opening frame of another message kind");
  m_productIds.clear();
  for (uint32_t i = 0; i < nIds; ++i) m_productIds.push_back(GetU32(f + 191 + 10 * i));

  std::vector<uint8_t> accept = OpeningFrame(kOpenTypeAccept, kOpenAcceptLength);
  PutU16(&accept[kOpenMaxFrameOff], m_pRelease->FrameSize());
  QueueControl(std::move(accept));
  m_state = State::kReady;
}

void CServerSession::HandleStatus(const uint8_t* f, size_t n) {
  if (n != kStatusFrameSize || GetU16(f + kFrameCountOff) != 1 || GetU16(f + kFrameIndexOff) != 0)
    return Violation("malformed status frame");
  const uint32_t nMsgId = GetU32(f + kStatusMsgIdOff);
  if ((nMsgId & kClassMask) != kClassClientRequest) return;
  // The installer withdrew the request or refused our reply: stop sending
  // it. Frames already written are dropped by the installer.
  for (Reply& r : m_replies)
    if (r.nMsgId == nMsgId) r.bCancelled = true;
  m_partials.erase(nMsgId);
}

void CServerSession::HandleMessageFrame(const uint8_t* f, size_t n) {
  const uint32_t nId = GetU32(f + kFrameIdOff);
  const uint32_t nClass = nId & kClassMask;
  const uint16_t nCount = GetU16(f + kFrameCountOff);
  const uint16_t nIndex = GetU16(f + kFrameIndexOff);
  if (nClass != kClassClientRequest && nClass != kClassClientNotice)
    return Violation("message frame of a server class");

  if (nIndex == 0) {
    if (n < kFrameHeaderSize + kMsgHeaderSize) return Violation("first frame shorter than 28 bytes");
    const uint8_t* h = f + kFrameHeaderSize;
    // One-way notices mean nothing to this server; other kinds neither.
    if (nClass == kClassClientNotice || GetU32(h + kMsgKindOff) != kInstallerKind) {
      m_partials.erase(nId);
      if (nCount > 1) {
        if (m_refused.size() >= kMaxRefusedIds) m_refused.erase(m_refused.begin());
        m_refused.push_back(nId);
      }
      QueueStatus(nId, kStatusKindRefused);
      return;
    }
    if (GetU32(h + kMsgStoredLenOff) > kMaxMessageBytes) return Violation("message longer than 64 KiB");
    if (nCount == 1) return HandleMessage(nId, h, n - kFrameHeaderSize);
    if (m_partials.size() >= kMaxPartialMessages && !m_partials.count(nId))
      return Violation("too many messages in reassembly");
    Partial& part = m_partials[nId];
    part.nCount = nCount;
    part.nLastIndex = 0;
    part.bytes.assign(h, f + n);
    return;
  }

  auto it = m_partials.find(nId);
  if (it == m_partials.end()) {
    if (std::find(m_refused.begin(), m_refused.end(), nId) != m_refused.end()) return;  // refused kind
    return Violation("fragment of an unknown message");
  }
  Partial& part = it->second;
  if (nCount != part.nCount || nIndex != part.nLastIndex + 1) return Violation("fragment out of order");
  if (part.bytes.size() + (n - kFrameHeaderSize) > kMaxMessageBytes) return Violation("message longer than 64 KiB");
  part.bytes.insert(part.bytes.end(), f + kFrameHeaderSize, f + n);
  part.nLastIndex = nIndex;
  if (nIndex + 1 < nCount) return;
  std::vector<uint8_t> bytes = std::move(part.bytes);
  m_partials.erase(it);
  HandleMessage(nId, bytes.data(), bytes.size());
}

void CServerSession::HandleMessage(uint32_t nMsgId, const uint8_t* e, size_t n) {
  if (n < kMsgHeaderSize) return Violation("message shorter than its header");
  const uint8_t nCompression = e[kMsgCompressionOff];
  const uint8_t nCipher = e[kMsgCipherOff];
  const uint32_t nFull = GetU32(e + kMsgFullLenOff);
  const uint32_t nStored = GetU32(e + kMsgStoredLenOff);
  if (GetU32(e + kMsgIdOff) != nMsgId) return Violation("message id does not match its frames");
  if (nCipher > 1) return Violation("unknown cipher " + std::to_string(nCipher));
  if (nStored != n) return Violation("stored length does not match the frames");
  if (nFull <= kMsgHeaderSize || nFull - kMsgHeaderSize > kMaxMessageBytes)
    return Violation("payload length " + std::to_string(nFull));

  std::vector<uint8_t> stored(e + kMsgHeaderSize, e + n);
  const size_t nOut = nFull - kMsgHeaderSize;
  if (nCipher == 1) {
    const auto& key = m_pRelease->CipherKey();
    PayloadDecipher(stored.data(), static_cast<int32_t>(stored.size()), key.data(), static_cast<int32_t>(key.size()));
  }
  std::vector<uint8_t> body;
  // A payload that does not decode after deciphering was most likely
  // enciphered with another key.
  const auto Undecodable = [&](const std::string& strWhat) {
    if (nCipher != 1) return Violation(strWhat);
    Violation("could not decipher a request (" + strWhat +
              "): the installer's cipher key and this server's may differ");
  };
  switch (nCompression) {
    case kCompressNone:
      if (stored.size() != nOut) return Undecodable("payload length does not match");
      body = std::move(stored);
      break;
    case kCompressLzo: {
      body.resize(nOut);
      int32_t nProduced = 0;
      if (!LzoDecompress(stored.data(), static_cast<int32_t>(stored.size()), body.data(), static_cast<int32_t>(nOut),
                         nProduced) ||
          static_cast<size_t>(nProduced) != nOut)
        return Undecodable("LZO payload does not decode");
      break;
    }
    case kCompressGzip: {
      body.resize(nOut);
      int32_t nSize = static_cast<int32_t>(nOut);
      if (GzipDecompress(stored.data(), static_cast<int32_t>(stored.size()), body.data(), nSize) != 0 ||
          static_cast<size_t>(nSize) != nOut)
        return Undecodable("gzip payload does not decode");
      break;
    }
    default:
      return Violation("unknown compression " + std::to_string(nCompression));
  }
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
      return QueueReply(nMsgId, pFile->reply, true);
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

void CServerSession::QueueReply(uint32_t nMsgId, const EncodedReply& reply, bool bFile) {
  Reply r;
  r.nMsgId = nMsgId;
  r.pReply = &reply;
  r.bFile = bFile;
  r.header[kMsgCompressionOff] = reply.nCompression;
  r.header[kMsgCipherOff] = reply.nCipher;
  PutU32(&r.header[kMsgKindOff], kInstallerKind);
  PutU32(&r.header[kMsgIdOff], nMsgId);
  PutU32(&r.header[kMsgFullLenOff], static_cast<uint32_t>(kMsgHeaderSize + reply.nBodyLength));
  PutU32(&r.header[kMsgStoredLenOff], static_cast<uint32_t>(kMsgHeaderSize + reply.Size()));
  r.nTotal = kMsgHeaderSize + reply.Size();
  const size_t nPiece = m_pRelease->FrameSize() - kFrameHeaderSize;
  r.nCount = static_cast<uint16_t>((r.nTotal - 1) / nPiece + 1);  // the release checked it fits
  m_replies.push_back(r);
}

void CServerSession::QueueError(uint32_t nMsgId, uint32_t nCode) {
  QueueReply(nMsgId, m_pRelease->ErrorReply(nCode), false);
}

void CServerSession::QueueStatus(uint32_t nMsgId, uint16_t nCode) {
  std::vector<uint8_t> f = ControlFrame(kStatusFrameId, kStatusFrameSize);
  PutU32(&f[kStatusMsgIdOff], nMsgId);
  PutU16(&f[kStatusCodeOff], nCode);
  QueueControl(std::move(f));
}

void CServerSession::QueueControl(std::vector<uint8_t> frame) { m_control.push_back(std::move(frame)); }

bool CServerSession::QueueKeepAlive() {
  if (m_state != State::kReady || HasOutput()) return false;
  QueueControl(ControlFrame(kCtlKeepAlive, kFrameHeaderSize));
  return true;
}

std::string CServerSession::CipherHint() const {
  if (m_pRelease->ListReply().nCipher != 1 || !m_bListServed || m_nFileRequests != 0 || m_pRelease->FileCount() == 0)
    return {};
  return " (the installer left after the enciphered file list without asking for a file: it may not have "
         "deciphered it; its cipher key and this server's may differ)";
}

void CServerSession::Violation(const std::string& strReason) {
  m_bViolation = true;
  m_state = State::kEnded;
  if (m_strEndReason.empty()) m_strEndReason = "protocol violation: " + strReason;
}

void CServerSession::Refuse(const std::string& strReason) {
  QueueControl(OpeningFrame(kOpenTypeRefuse, kOpenRefuseLength));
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
  for (const auto& f : m_inflightControl) spans.push_back({f.data(), f.size()});

  m_nInflightFrames = 0;
  m_nInflightReplies = 0;
  m_nLastReplyFrames = 0;
  while (!m_replies.empty() && m_replies.front().bCancelled) m_replies.pop_front();
  // A violation ends the session without flushing replies.
  if (!m_bViolation && !m_replies.empty()) {
    const size_t nPiece = m_pRelease->FrameSize() - kFrameHeaderSize;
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
        PutU32(&h[kFrameIdOff], r.nMsgId);
        PutU16(&h[kFrameCountOff], r.nCount);
        PutU16(&h[kFrameIndexOff], nIndex++);
        PutU16(&h[kFrameLengthOff], static_cast<uint16_t>(nLen + kFrameHeaderSize));
        spans.push_back({h.data(), h.size()});
        size_t nFrom = nOff;
        const size_t nTo = nOff + nLen;
        if (nFrom < kMsgHeaderSize) {
          const size_t nEnd = std::min(nTo, kMsgHeaderSize);
          spans.push_back({r.header.data() + nFrom, nEnd - nFrom});
          nFrom = nEnd;
        }
        if (nFrom < nTo) spans.push_back({pPayload + (nFrom - kMsgHeaderSize), nTo - nFrom});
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
    m_replies.pop_front();
  }
  if (m_nInflightReplies > 0) {
    Reply& r = m_replies.front();
    r.nOffset = m_nInflightEnd;
    r.nNextIndex = static_cast<uint16_t>(r.nNextIndex + m_nLastReplyFrames);
    if (r.nOffset >= r.nTotal) {
      if (r.bFile && !r.bCancelled) ++m_nFilesServed;
      m_replies.pop_front();
    } else if (r.bCancelled) {
      m_replies.pop_front();  // withdrawn part-way: the rest is not wanted
    }
  }
  m_nInflightFrames = m_nInflightReplies = m_nLastReplyFrames = 0;
}

}  // namespace veltroy::server
