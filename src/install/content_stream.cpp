#include "install/content_stream.h"

#include <new>

#include "msg/lzo.h"
#include "msg/sha256.h"
#include "msg/wire.h"

namespace veltroy {

struct CContentStream::Hash {
  CSha256 sha;
};

CContentStream::CContentStream(uint8_t nMethod, uint32_t nContentSize, uint32_t nDataSize)
    : m_nMethod(nMethod), m_nContentSize(nContentSize), m_nDataSize(nDataSize) {
  if (nMethod != wire::kMethodStored && !wire::DecodableLength(nDataSize, nContentSize)) {
    m_start = Result::kBad;
    return;
  }
  try {
    m_pHash = std::make_unique<Hash>();
    switch (nMethod) {
      case wire::kMethodStored:
        if (nDataSize != nContentSize) m_start = Result::kBad;
        break;
      case wire::kMethodLzo:
        // Held as it arrives, never reserved for what the header claims.
        if (nDataSize > kMaxLzoData || nContentSize > kMaxLzoContent) m_start = Result::kTooLarge;
        break;
      case wire::kMethodGzip:
      case wire::kMethodZlib:
        m_pInflate = std::make_unique<CInflateStream>(
            nMethod == wire::kMethodGzip ? CInflateStream::Format::kGzipMember : CInflateStream::Format::kZlib,
            nDataSize, nContentSize);
        break;
      default:
        m_start = Result::kBad;
    }
  } catch (const std::bad_alloc&) {
    m_start = Result::kTooLarge;
  }
  if (m_start != Result::kOk) m_bFailed = true;
}

// Defined here because destroying m_pHash needs the complete Hash type, which the header only
// declares.
CContentStream::~CContentStream() = default;

CContentStream::Result CContentStream::Emit(const uint8_t* p, size_t n, const Output& out) {
  // The subtraction cannot wrap, since m_nEmitted never passes m_nContentSize. With a content size
  // of 10 and 8 bytes emitted, a piece of 3 exceeds the remaining 2 and is rejected before it
  // reaches the hash or the output.
  if (n > m_nContentSize - m_nEmitted) return Result::kBad;
  m_nEmitted += n;
  m_pHash->sha.Update(p, n);
  return out(p, n) ? Result::kOk : Result::kRefused;
}

CContentStream::Result CContentStream::Feed(const uint8_t* p, size_t n, const Output& out) {
  if (m_bFailed) return Result::kBad;
  Result r = Result::kOk;
  if (n > m_nDataSize - m_nFed) {
    r = Result::kBad;
  } else {
    m_nFed += n;
    switch (m_nMethod) {
      case wire::kMethodStored:
        r = Emit(p, n, out);
        break;
      case wire::kMethodLzo:
        try {
          m_lzo.insert(m_lzo.end(), p, p + n);
        } catch (const std::bad_alloc&) {
          r = Result::kTooLarge;
        }
        break;
      default: {
        Result inner = Result::kOk;
        if (!m_pInflate->Feed(p, n, [&](const uint8_t* q, size_t k) {
              inner = Emit(q, k, out);
              return inner == Result::kOk;
            }))
          r = inner != Result::kOk ? inner : Result::kBad;
      }
    }
  }
  if (r != Result::kOk) m_bFailed = true;
  return r;
}

CContentStream::Result CContentStream::Finish(const Output& out) {
  if (m_bFailed || m_nFed != m_nDataSize) return Result::kBad;
  Result r = Result::kOk;
  if (m_nMethod == wire::kMethodLzo) {
    std::unique_ptr<uint8_t[]> buf;
    try {
      buf = std::make_unique_for_overwrite<uint8_t[]>(m_nContentSize == 0 ? 1 : m_nContentSize);
    } catch (const std::bad_alloc&) {
      return Result::kTooLarge;
    }
    int32_t produced = 0;
    if (!LzoDecompress(m_lzo.data(), static_cast<int32_t>(m_lzo.size()), buf.get(),
                       static_cast<int32_t>(m_nContentSize), produced) ||
        produced != static_cast<int32_t>(m_nContentSize))
      return Result::kBad;
    // Frees the compressed copy before the output runs, so that both blocks are not held during
    // it.
    std::vector<uint8_t>().swap(m_lzo);
    r = Emit(buf.get(), m_nContentSize, out);
  } else if (m_pInflate && !m_pInflate->Finish()) {
    r = Result::kBad;
  }
  // Emit catches content that is too long; this catches content that is too short.
  if (r == Result::kOk && m_nEmitted != m_nContentSize) r = Result::kBad;
  if (r == Result::kOk) m_digest = m_pHash->sha.Final();
  m_bFailed = true;  // nothing more is taken
  return r;
}

}  // namespace veltroy
