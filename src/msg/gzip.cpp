#include "msg/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "msg/crc32.h"

namespace veltroy {
namespace {

constexpr int32_t kMinCompressLength = 128;
constexpr uInt kWindow = 16384;
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;
constexpr uint8_t kHeader[kHeaderSize] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B};

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Releases a zlib stream on every path out, exceptions included.
struct DeflateGuard {
  z_stream* s;
  ~DeflateGuard() { deflateEnd(s); }
};
struct InflateGuard {
  z_stream* s;
  ~InflateGuard() { inflateEnd(s); }
};

// Offset of the first deflate byte, or 0 when the header is malformed or
// leaves no room for deflate data and the trailer.
size_t DeflateStart(const uint8_t* pSrc, size_t nLength) {
  size_t nEnd = 0;
  return GzipHeaderEnd(pSrc, nLength, nLength, nEnd) == GzipHeader::kComplete ? nEnd : 0;
}

}  // namespace

GzipHeader GzipHeaderEnd(const uint8_t* pSrc, size_t nHave, size_t nTotal, size_t& nEnd) {
  // What is missing from a prefix could still come; past the whole member it cannot.
  const GzipHeader kShort = nHave < nTotal ? GzipHeader::kNeedMore : GzipHeader::kMalformed;
  if (nTotal <= kHeaderSize) return GzipHeader::kMalformed;
  if (nHave >= 1 && pSrc[0] != 0x1F) return GzipHeader::kMalformed;
  if (nHave >= 2 && pSrc[1] != 0x8B) return GzipHeader::kMalformed;
  if (nHave < kHeaderSize) return kShort;
  const uint8_t flags = pSrc[3];
  size_t pos = kHeaderSize;
  if (flags & kFlagExtra) {
    if (pos + 2 > nHave) return kShort;
    pos += 2 + (static_cast<size_t>(pSrc[pos]) | (static_cast<size_t>(pSrc[pos + 1]) << 8));
  }
  for (uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    if (pos >= nHave) return pos >= nTotal ? GzipHeader::kMalformed : kShort;
    const void* zero = std::memchr(pSrc + pos, 0, nHave - pos);
    if (!zero) return kShort;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(zero) - pSrc) + 1;
  }
  if (flags & kFlagHeaderCrc) pos += 2;
  if (pos + kTrailerSize >= nTotal) return GzipHeader::kMalformed;
  if (pos > nHave) return kShort;
  nEnd = pos;
  return GzipHeader::kComplete;
}

int GzipCompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t& nSize) {
  if (nLength < kMinCompressLength) return -1;
  if (nSize < static_cast<int32_t>(kHeaderSize + kTrailerSize)) return Z_BUF_ERROR;
  const size_t capacity = static_cast<size_t>(nSize);
  std::memset(pDst, 0, capacity);
  std::memcpy(pDst, kHeader, kHeaderSize);

  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  DeflateGuard guard{&zs};

  // Deflate output goes straight into dst, one window at a time. The windows
  // may reach into the trailer's place: deflate only reports the end of the
  // stream with output space left, so a member that fits exactly still needs
  // room beyond its deflate data. The fit is checked once the stream ended.
  uint8_t* const out = pDst + kHeaderSize;
  const size_t room = capacity - kHeaderSize;
  auto nextWindow = [&] {
    zs.next_out = out + zs.total_out;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(kWindow, room - zs.total_out));
  };

  zs.next_in = const_cast<Bytef*>(pSrc);
  zs.avail_in = static_cast<uInt>(nLength);
  while (zs.avail_in > 0) {
    nextWindow();
    if (zs.avail_out == 0) return Z_BUF_ERROR;  // the member would not fit
    rc = deflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK) return rc;
  }

  const uint32_t crc = Crc32(0, pSrc, static_cast<size_t>(nLength));

  for (;;) {
    nextWindow();
    if (zs.avail_out == 0) return Z_BUF_ERROR;
    const uLong before = zs.total_out;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.total_out == before) return Z_BUF_ERROR;  // no progress with room left
    if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
  }

  const size_t n = zs.total_out;
  if (n + kTrailerSize > room) return Z_BUF_ERROR;
  PutLe32(out + n, crc);
  PutLe32(out + n + 4, static_cast<uint32_t>(nLength));
  nSize = static_cast<int32_t>(n + kHeaderSize + kTrailerSize);
  return 0;
}

int GzipDecompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t& nSize) {
  if (nLength <= 0 || nSize <= 0) return -1;
  const size_t length = static_cast<size_t>(nLength);
  const size_t start = DeflateStart(pSrc, length);
  if (start == 0) return -1;
  const uint32_t expectedCrc = GetLe32(pSrc + length - 8);
  const uint32_t isize = GetLe32(pSrc + length - 4);
  if (isize > static_cast<uint32_t>(nSize)) return -1;
  const uInt capacity = static_cast<uInt>(nSize);
  nSize = static_cast<int32_t>(isize);

  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return -1;
  InflateGuard guard{&zs};

  const uint8_t* in = pSrc + start;
  const uint8_t* const inEnd = pSrc + length - kTrailerSize;
  zs.next_out = pDst;
  zs.avail_out = capacity;
  uint32_t crc = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0 && in < inEnd) {
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(std::min<size_t>(kWindow, static_cast<size_t>(inEnd - in)));
      in += zs.avail_in;
    }
    Bytef* const produced = zs.next_out;
    // With the last piece in, Z_FINISH spares inflate its final window update.
    rc = inflate(&zs, in == inEnd ? Z_FINISH : Z_NO_FLUSH);
    // Checksum each piece while it is still in cache.
    crc = Crc32(crc, produced, static_cast<size_t>(zs.next_out - produced));
  }
  if (rc != Z_STREAM_END) return -1;               // corrupt, truncated, or more output than room
  if (zs.avail_in != 0 || in != inEnd) return -1;  // bytes between the stream end and the trailer
  if (crc != expectedCrc) return -1;
  if (zs.total_out != isize) return -1;  // the trailer's length must describe what was produced
  return 0;
}

}  // namespace veltroy
