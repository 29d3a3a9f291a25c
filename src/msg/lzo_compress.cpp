// A greedy LZO1X encoder for the server's --method lzo: one hash table of
// recent 4-byte sequences, matches up to 49151 bytes back, and a growing skip
// over data that does not repeat (so incompressible files cost little time).
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "msg/lzo.h"

namespace veltroy {
namespace {

constexpr size_t kNoState = std::numeric_limits<size_t>::max();
constexpr size_t kMaxDistance = 49151;
constexpr int kHashBits = 14;

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint32_t Hash(uint32_t v) { return (v * 2654435761u) >> (32 - kHashBits); }

class CLzoWriter {
 public:
  explicit CLzoWriter(uint8_t* pOut) : m_pOut(pOut) {}

  size_t Size() const { return m_nOut; }

  // Literals go into the previous match's state bits when there are 1 to 3
  // of them, else into a run of their own (at the start of the stream a
  // short form: one byte 17 + n).
  void Literals(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (m_nState == kNoState && m_nOut == 0 && n <= 238) {
      Put(static_cast<uint8_t>(17 + n));
    } else if (m_nState != kNoState && n <= 3) {
      m_pOut[m_nState] |= static_cast<uint8_t>(n);
    } else if (n - 3 <= 15) {
      Put(static_cast<uint8_t>(n - 3));
    } else {
      Put(0);
      Length(n - 3 - 15);
    }
    std::memcpy(m_pOut + m_nOut, p, n);
    m_nOut += n;
  }

  // A match of nLen >= 4 bytes at distance 1..kMaxDistance.
  void Match(size_t nDist, size_t nLen) {
    if (nLen <= 8 && nDist <= 2048) {
      m_nState = m_nOut;
      Put(static_cast<uint8_t>(((nLen - 1) << 5) | (((nDist - 1) & 7) << 2)));
      Put(static_cast<uint8_t>((nDist - 1) >> 3));
      return;
    }
    size_t nOffset;
    if (nDist <= 16384) {
      LengthOpcode(32, 31, nLen - 2);
      nOffset = nDist - 1;
    } else {
      const size_t nFar = nDist - 16384;
      LengthOpcode(static_cast<uint8_t>(16 | ((nFar >> 11) & 8)), 7, nLen - 2);
      nOffset = nFar & 0x3fff;
    }
    m_nState = m_nOut;
    Put(static_cast<uint8_t>(nOffset << 2));
    Put(static_cast<uint8_t>(nOffset >> 6));
  }

  void End() {
    Put(17);
    Put(0);
    Put(0);
  }

 private:
  void Put(uint8_t b) { m_pOut[m_nOut++] = b; }

  // A length that continues after its opcode: zeros of 255 each, then the
  // rest (1..255).
  void Length(size_t v) {
    for (; v > 255; v -= 255) Put(0);
    Put(static_cast<uint8_t>(v));
  }

  void LengthOpcode(uint8_t opcode, size_t nMax, size_t v) {
    if (v <= nMax) {
      Put(static_cast<uint8_t>(opcode | v));
    } else {
      Put(opcode);
      Length(v - nMax);
    }
  }

  uint8_t* m_pOut;
  size_t m_nOut = 0;
  size_t m_nState = kNoState;  // where the last match keeps its literal count
};

size_t MatchLength(const uint8_t* a, const uint8_t* b, const uint8_t* pEnd) {
  const uint8_t* const pStart = b;
  while (pEnd - b >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return static_cast<size_t>(b - pStart) + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
    a += 8;
    b += 8;
  }
  while (b < pEnd && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<size_t>(b - pStart);
}

}  // namespace

size_t LzoCompressBound(size_t n) { return 4 + n + n / 255 + 16; }

size_t LzoCompress(const uint8_t* pSrc, size_t n, uint8_t* pDst, size_t nCapacity) {
  if (n > std::numeric_limits<uint32_t>::max() || nCapacity < LzoCompressBound(n)) return 0;
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[size_t{1} << kHashBits]());
  if (!table) return 0;
  for (int i = 0; i < 4; ++i) pDst[i] = static_cast<uint8_t>(n >> (8 * i));

  CLzoWriter out(pDst + 4);
  const uint8_t* const pEnd = pSrc + n;
  size_t nAnchor = 0;
  size_t ip = 1;  // position 0 has no history
  while (n >= 4 && ip <= n - 4) {
    const uint32_t v = Read32(pSrc + ip);
    uint32_t& slot = table[Hash(v)];
    const size_t nCand = slot;
    slot = static_cast<uint32_t>(ip);
    if (nCand < ip && ip - nCand <= kMaxDistance && Read32(pSrc + nCand) == v) {
      const size_t nLen = 4 + MatchLength(pSrc + nCand + 4, pSrc + ip + 4, pEnd);
      out.Literals(pSrc + nAnchor, ip - nAnchor);
      out.Match(ip - nCand, nLen);
      ip += nLen;
      nAnchor = ip;
      if (ip <= n - 4 && ip >= 2) table[Hash(Read32(pSrc + ip - 2))] = static_cast<uint32_t>(ip - 2);
      continue;
    }
    ip += 1 + ((ip - nAnchor) >> 6);
  }
  out.Literals(pSrc + nAnchor, n - nAnchor);
  out.End();
  return 4 + out.Size();
}

}  // namespace veltroy
