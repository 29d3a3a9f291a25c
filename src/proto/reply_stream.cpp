#include "proto/reply_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "msg/lzo.h"
#include "msg/wire.h"
#include "proto/envelope.h"

namespace veltroy::proto {

using namespace wire;

namespace {
constexpr size_t kGzipMemberMin = 18;  // header and trailer
}

CReplyStream::~CReplyStream() = default;

CReplyStream::Result CReplyStream::Bad(std::string* pWhy, const char* psz) {
  if (pWhy) *pWhy = psz;
  m_bFailed = true;
  return Result::kBad;
}

CReplyStream::Result CReplyStream::Begin(const uint8_t* p, size_t n, uint32_t nMsgId, std::string* pWhy) {
  if (n < kMsgHeaderSize) return Bad(pWhy, "message shorter than its header");
  const MsgHeaderFields h = ReadMsgHeader(p);
  if (h.msgId != nMsgId) return Bad(pWhy, "message id does not match its frames");
  if (h.storedLength < kMsgHeaderSize) return Bad(pWhy, "stored length does not match the frames");
  if (h.cipher > 1) return Bad(pWhy, "unknown cipher");
  if (h.fullLength <= kMsgHeaderSize) return Bad(pWhy, "payload length out of range");
  if (h.compression > kCompressGzip) return Bad(pWhy, "unknown compression");
  m_nCompression = h.compression;
  m_nKind = h.kind;
  m_nOutLen = h.fullLength - kMsgHeaderSize;
  m_nPayloadLen = h.storedLength - kMsgHeaderSize;
  if (h.compression == kCompressNone && m_nOutLen > m_nPayloadLen) return Bad(pWhy, "payload length does not match");
  if (h.compression == kCompressGzip && m_nPayloadLen < kGzipMemberMin)
    return Bad(pWhy, "gzip payload does not decode");
  if (h.compression == kCompressLzo) {
    if (m_nPayloadLen <= 4) return Bad(pWhy, "LZO payload does not decode");
    if (m_nPayloadLen > m_nMaxHeld || m_nOutLen > m_nMaxHeld) return Bad(pWhy, "LZO message too large to hold");
    if (!DecodableLength(m_nPayloadLen, m_nOutLen))
      return Bad(pWhy, "payload length out of range for its stored length");
  }
  if (h.cipher == 1) {
    if (!m_cipher.pTables) return Bad(pWhy, "enciphered message, but no cipher tables");
    m_nBlockEnd = m_nPayloadLen & ~uint64_t{7};
  }
  try {
    if (h.cipher == 1)
      m_pDecipher = std::make_unique<CDecipherPipe>(m_cipher.key.data(), static_cast<int32_t>(m_cipher.key.size()),
                                                    *m_cipher.pTables, m_nBlockEnd, m_pPool);
    if (h.compression == kCompressGzip)
      m_pInflate = std::make_unique<CInflateStream>(CInflateStream::Format::kGzipMember, m_nPayloadLen, m_nOutLen);
  } catch (const std::bad_alloc&) {
    return Bad(pWhy, "out of memory");
  }
  return Result::kOk;
}

CReplyStream::Result CReplyStream::Feed(const uint8_t* p, size_t n, const Output& out, std::string* pWhy) {
  if (m_bFailed) return Bad(pWhy, "message already refused");
  return Payload(p, n, out, pWhy);
}

CReplyStream::Result CReplyStream::Payload(const uint8_t* p, size_t n, const Output& out, std::string* pWhy) {
  if (n > m_nPayloadLen - m_nReceived) return Bad(pWhy, "stored length does not match the frames");
  if (m_pDecipher && m_nReceived < m_nBlockEnd) {
    const size_t nBlockPart = static_cast<size_t>(std::min<uint64_t>(n, m_nBlockEnd - m_nReceived));
    Result r = Result::kOk;
    auto deciphered = [&](const uint8_t* q, size_t k) {
      r = Deciphered(q, k, out, pWhy);
      return r == Result::kOk;
    };
    CDecipherPipe::Result d = m_pDecipher->Feed(p, nBlockPart, deciphered);
    m_nReceived += nBlockPart;
    p += nBlockPart;
    n -= nBlockPart;
    // All of it before the clear tail, and before End.
    if (d == CDecipherPipe::Result::kOk && m_nReceived == m_nBlockEnd) d = m_pDecipher->Finish(deciphered);
    if (d == CDecipherPipe::Result::kOutOfMemory) return Bad(pWhy, "out of memory");
    if (d != CDecipherPipe::Result::kOk)
      return r != Result::kOk ? r : Bad(pWhy, "stored length does not match the frames");
  }
  if (n == 0) return Result::kOk;
  // Clear: no cipher, or the tail after the last whole block.
  m_nReceived += n;
  return Deciphered(p, n, out, pWhy);
}

CReplyStream::Result CReplyStream::Deciphered(const uint8_t* p, size_t n, const Output& out, std::string* pWhy) {
  switch (m_nCompression) {
    case kCompressNone: {
      // Stored bytes past the payload's length are not part of it.
      const size_t nTake = static_cast<size_t>(std::min<uint64_t>(n, m_nOutLen - m_nEmitted));
      m_nEmitted += nTake;
      if (nTake > 0 && !out(p, nTake)) {
        m_bFailed = true;
        return Result::kRefused;
      }
      return Result::kOk;
    }
    case kCompressLzo:
      // Grown as the bytes come, not reserved for what the header claims.
      try {
        m_held.insert(m_held.end(), p, p + n);
      } catch (const std::bad_alloc&) {
        return Bad(pWhy, "out of memory");
      }
      return Result::kOk;
    default:
      if (!m_pInflate->Feed(p, n, out)) {
        if (m_pInflate->Refused()) {
          m_bFailed = true;
          return Result::kRefused;
        }
        return Bad(pWhy, "gzip payload does not decode");
      }
      return Result::kOk;
  }
}

CReplyStream::Result CReplyStream::End(const Output& out, std::string* pWhy) {
  if (m_bFailed) return Bad(pWhy, "message already refused");
  // Payload has already refused surplus bytes, so what fails here is a message that ended early.
  if (m_nReceived != m_nPayloadLen) return Bad(pWhy, "stored length does not match the frames");
  // Set on success as well, so a second End or a late Feed gets kBad.
  m_bFailed = true;  // nothing more is taken
  switch (m_nCompression) {
    case kCompressNone:
      // Begin made sure that the stored payload is at least as long as the output, so with all of
      // it received, all of the output has been passed on.
      return Result::kOk;
    case kCompressLzo: {
      // The stream's own length prefix must agree with the MsgHeader before the output block is
      // allocated.
      if (GetU32(m_held.data()) != m_nOutLen) return Bad(pWhy, "LZO payload does not decode");
      std::unique_ptr<uint8_t[]> buf;
      try {
        buf = std::make_unique_for_overwrite<uint8_t[]>(m_nOutLen);
      } catch (const std::bad_alloc&) {
        return Bad(pWhy, "out of memory");
      }
      int32_t produced = 0;
      if (!LzoDecompress(m_held.data(), static_cast<int32_t>(m_held.size()), buf.get(), static_cast<int32_t>(m_nOutLen),
                         produced) ||
          produced != static_cast<int32_t>(m_nOutLen))
        return Bad(pWhy, "LZO payload does not decode");
      // Swapping with an empty vector gives the memory back, which clear() would not, before the
      // output runs.
      std::vector<uint8_t>().swap(m_held);
      return out(buf.get(), m_nOutLen) ? Result::kOk : Result::kRefused;
    }
    default:
      return m_pInflate->Finish() ? Result::kOk : Bad(pWhy, "gzip payload does not decode");
  }
}

}  // namespace veltroy::proto
