/*
 * Decodes a gzip member or a zlib stream from successive pieces, passing output on as soon as it
 * is inflated. Feed takes a gzip member through header, deflate data and trailer, tracking the
 * phase by the count of bytes fed, while zlib input goes straight to Inflate. Checksum and total
 * length are settled only in Finish, so output already delivered is unconfirmed until Finish
 * returns true.
 */
#include "msg/inflate_stream.h"

#include <algorithm>
#include <climits>
#include <new>

#include "msg/gzip.h"

namespace veltroy {

namespace {

constexpr size_t kWindow = 64 * 1024;
constexpr size_t kTrailerSize = 8;

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

CInflateStream::CInflateStream(Format format, uint64_t nInput, uint64_t nOutput)
    : m_format(format), m_nInput(nInput), m_nOutput(nOutput) {
  try {
    m_window = std::make_unique_for_overwrite<uint8_t[]>(kWindow);
  } catch (const std::bad_alloc&) {
    // Construction doesn't throw for want of this memory: the object is marked failed instead, and
    // the first Feed returns false.
    m_bFailed = true;
    return;
  }
  // Raw deflate inside a gzip member; the zlib wrapper checks itself.
  m_bInit = inflateInit2(&m_zs, format == Format::kGzipMember ? -15 : 15) == Z_OK;
  if (!m_bInit) m_bFailed = true;
  if (format == Format::kGzipMember) m_nCrc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

CInflateStream::~CInflateStream() {
  if (m_bInit) inflateEnd(&m_zs);
}

bool CInflateStream::Inflate(const uint8_t* p, size_t n, const Output& out) {
  while (n > 0) {
    if (m_bEnded) {
      // Gzip: deflate data after the stream's end was not consumed. Zlib:
      // ignored, as uncompress ignores it.
      if (m_format == Format::kGzipMember) return Fail();
      return true;
    }
    // zlib counts input in a uInt, so a larger piece goes through the outer loop in several
    // slices.
    const uInt nIn = static_cast<uInt>(std::min<size_t>(n, UINT_MAX));
    m_zs.next_in = const_cast<Bytef*>(p);
    m_zs.avail_in = nIn;
    do {
      m_zs.next_out = m_window.get();
      m_zs.avail_out = static_cast<uInt>(kWindow);
      const int rc = inflate(&m_zs, Z_NO_FLUSH);
      // Z_BUF_ERROR with no input left is normal: when output exactly filled the window, the loop
      // calls inflate again to drain it and there may be nothing more. A zlib stream asking for a
      // preset dictionary fails here.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && m_zs.avail_in == 0)) return Fail();
      const size_t nOut = kWindow - m_zs.avail_out;
      // Checked before out is called, so excess bytes are never delivered. m_nProduced never
      // exceeds m_nOutput, so the subtraction can't wrap.
      if (nOut > m_nOutput - m_nProduced) return Fail();  // more than announced
      if (nOut > 0) {
        if (m_format == Format::kGzipMember)
          m_nCrc = static_cast<uint32_t>(crc32(m_nCrc, m_window.get(), static_cast<uInt>(nOut)));
        m_nProduced += nOut;
        if (!out(m_window.get(), nOut)) {
          m_bRefused = true;
          return Fail();
        }
      }
      if (rc == Z_STREAM_END) {
        m_bEnded = true;
        break;
      }
      if (nOut == 0 && m_zs.avail_in == 0) break;
    } while (m_zs.avail_in > 0 || m_zs.avail_out == 0);
    const size_t used = nIn - m_zs.avail_in;
    p += used;
    n -= used;
    if (m_bEnded && n > 0 && m_format == Format::kGzipMember) return Fail();
    if (m_bEnded) return true;
  }
  return true;
}

bool CInflateStream::Feed(const uint8_t* p, size_t n, const Output& out) {
  if (m_bFailed) return false;
  if (n > m_nInput - m_nFed) return Fail();
  if (m_format == Format::kZlib) {
    // Bytes after the zlib stream's end count as fed too, since Finish wants m_nFed to equal
    // m_nInput.
    m_nFed += n;
    return Inflate(p, n, out);
  }
  while (n > 0) {
    if (!m_bHeaderDone) {
      // The header is collected until it is whole (it is small), then the
      // deflate bytes that came with it go on.
      const size_t nTake = std::min(n, kMaxGzipHeader - m_header.size());
      try {
        m_header.insert(m_header.end(), p, p + nTake);
      } catch (const std::bad_alloc&) {
        return Fail();
      }
      size_t nEnd = 0;
      const GzipHeader h = GzipHeaderEnd(m_header.data(), m_header.size(), m_nInput, nEnd);
      if (h == GzipHeader::kMalformed) return Fail();
      if (h == GzipHeader::kNeedMore) {
        if (m_header.size() >= kMaxGzipHeader) return Fail();
        m_nFed += nTake;
        return true;
      }
      // The bytes of this piece past the header's end.
      const size_t nBefore = m_header.size() - nTake;
      // The earlier bytes alone were not a whole header, so nEnd lies past nBefore. With 7 bytes
      // held and 20 arriving, a 10-byte header uses 3 and leaves 17 for inflate.
      const size_t nUsed = nEnd - nBefore;
      m_nFed += nUsed;
      p += nUsed;
      n -= nUsed;
      m_bHeaderDone = true;
      // Can't wrap: a complete header leaves room for the trailer and at least one deflate byte.
      m_nDeflateEnd = m_nInput - kTrailerSize;
      std::vector<uint8_t>().swap(m_header);
      continue;
    }
    if (m_nFed < m_nDeflateEnd) {
      const size_t nDeflate = static_cast<size_t>(std::min<uint64_t>(n, m_nDeflateEnd - m_nFed));
      m_nFed += nDeflate;
      if (!Inflate(p, nDeflate, out)) return false;
      p += nDeflate;
      n -= nDeflate;
      continue;
    }
    // The trailer: n fits, for the total was checked above.
    std::copy(p, p + n, m_trailer + m_nTrailer);
    m_nTrailer += n;
    m_nFed += n;
    n = 0;
  }
  return true;
}

bool CInflateStream::Finish() {
  // Feed drains inflate's output after every piece: nothing is pending here.
  if (m_bFailed || m_nFed != m_nInput || !m_bEnded) return Fail();
  if (m_nProduced != m_nOutput) return Fail();
  if (m_format == Format::kGzipMember) {
    if (!m_bHeaderDone || m_nTrailer != kTrailerSize) return Fail();
    if (GetLe32(m_trailer) != m_nCrc || GetLe32(m_trailer + 4) != static_cast<uint32_t>(m_nOutput)) return Fail();
    // The trailer holds only 32 bits of the length, so 4294967301 would pass the comparison above
    // as 5.
    if (m_nOutput > UINT32_MAX) return Fail();
  }
  return true;
}

}  // namespace veltroy
