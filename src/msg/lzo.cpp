#include "msg/lzo.h"

#include <cstring>

namespace veltroy {

// The instructions of an LZO1X stream (first byte t):
//   0..15    after a match or at the start: a literal run of t + 3 bytes
//            (t = 0: the length continues in the bytes that follow);
//            after a literal run of 4 or more: a 3-byte match at distance
//            2049 + (t >> 2) + (next << 2);
//            after a match's 1 to 3 trailing literals: a 2-byte match at
//            distance 1 + (t >> 2) + (next << 2)
//   16..31   a match at distance 16384 + ((t & 8) << 11) + (u16 >> 2),
//            length (t & 7) + 2 (0: continued); distance 16384 is the end
//   32..63   a match at distance 1 + (u16 >> 2), length (t & 31) + 2
//            (0: continued)
//   64..255  a match at distance 1 + ((t >> 2) & 7) + (next << 3), length
//            (t >> 5) + 1
// The low two bits of a match's last offset byte give the literals that
// follow it (0: the next byte is an instruction of its own). A stream whose
// first byte is above 17 starts with first - 17 literals.
//
// Every read is checked against the input's end and every write against the
// capacity. Copies that have 16 bytes of room to spare on both sides move in
// 16- and 8-byte blocks and may write a little beyond their end; the bytes
// beyond are overwritten by what comes next or lie past the result.
class CLzoReader {
 public:
  CLzoReader(const uint8_t* pSrc, size_t nSrc, uint8_t* pDst, size_t nDst)
      : m_ip(pSrc), m_ipEnd(pSrc + nSrc), m_pOut(pDst), m_op(pDst), m_opEnd(pDst + nDst) {}

  bool Run();
  size_t Produced() const { return static_cast<size_t>(m_op - m_pOut); }

 private:
  size_t InLeft() const { return static_cast<size_t>(m_ipEnd - m_ip); }
  size_t OutLeft() const { return static_cast<size_t>(m_opEnd - m_op); }

  // A continued length: each zero byte adds 255, then a nonzero byte ends it.
  bool ReadLength(size_t nBase, size_t& nLen) {
    size_t nZeros = 0;
    while (m_ip < m_ipEnd && *m_ip == 0) {
      ++m_ip;
      ++nZeros;
    }
    if (m_ip == m_ipEnd) return false;
    nLen = nZeros * 255 + nBase + *m_ip++;
    return true;
  }

  bool CopyLiterals(size_t n) {
    if (n > InLeft() || n > OutLeft()) return false;
    if (InLeft() - n >= 16 && OutLeft() - n >= 16) {
      uint8_t* const pEnd = m_op + n;
      const uint8_t* ip = m_ip;
      uint8_t* op = m_op;
      do {
        std::memcpy(op, ip, 16);
        op += 16;
        ip += 16;
      } while (op < pEnd);
    } else {
      std::memcpy(m_op, m_ip, n);
    }
    m_op += n;
    m_ip += n;
    return true;
  }

  bool CopyMatch(size_t nDist, size_t n) {
    if (nDist > static_cast<size_t>(m_op - m_pOut) || n > OutLeft()) return false;
    const uint8_t* m = m_op - nDist;
    uint8_t* op = m_op;
    uint8_t* const pEnd = op + n;
    if (nDist >= 8 && OutLeft() - n >= 8) {
      // Each 8-byte block reads only bytes written before it.
      do {
        std::memcpy(op, m, 8);
        op += 8;
        m += 8;
      } while (op < pEnd);
    } else {
      while (op < pEnd) *op++ = *m++;
    }
    m_op = pEnd;
    return true;
  }

  const uint8_t* m_ip;
  const uint8_t* const m_ipEnd;
  uint8_t* const m_pOut;
  uint8_t* m_op;
  uint8_t* const m_opEnd;
};

bool CLzoReader::Run() {
  size_t t = 0;
  size_t nLen = 0;
  size_t nDist = 0;

  if (m_ip == m_ipEnd) return false;
  if (*m_ip > 17) {
    t = *m_ip++ - 17u;
    if (t < 4) goto trailing_literals;
    if (!CopyLiterals(t)) return false;
    goto after_literal_run;
  }

  for (;;) {
    if (m_ip == m_ipEnd) return false;
    t = *m_ip++;
    if (t >= 16) goto match;
    if (t == 0) {
      if (!ReadLength(15, t)) return false;
    }
    if (!CopyLiterals(t + 3)) return false;

  after_literal_run:
    if (m_ip == m_ipEnd) return false;
    t = *m_ip++;
    if (t >= 16) goto match;
    if (m_ip == m_ipEnd) return false;
    nDist = 2049 + (t >> 2) + (static_cast<size_t>(*m_ip++) << 2);
    if (!CopyMatch(nDist, 3)) return false;
    goto match_done;

    for (;;) {
    match:
      if (t >= 64) {
        if (m_ip == m_ipEnd) return false;
        nDist = 1 + ((t >> 2) & 7) + (static_cast<size_t>(*m_ip++) << 3);
        nLen = (t >> 5) + 1;
      } else if (t >= 32) {
        nLen = t & 31;
        if (nLen == 0 && !ReadLength(31, nLen)) return false;
        if (InLeft() < 2) return false;
        nDist = 1 + ((m_ip[0] | (static_cast<size_t>(m_ip[1]) << 8)) >> 2);
        m_ip += 2;
        nLen += 2;
      } else if (t >= 16) {
        nLen = t & 7;
        if (nLen == 0 && !ReadLength(7, nLen)) return false;
        if (InLeft() < 2) return false;
        nDist = ((t & 8) << 11) + ((m_ip[0] | (static_cast<size_t>(m_ip[1]) << 8)) >> 2);
        m_ip += 2;
        if (nDist == 0) return m_ip == m_ipEnd;  // the end marker
        nDist += 16384;
        nLen += 2;
      } else {
        if (m_ip == m_ipEnd) return false;
        nDist = 1 + (t >> 2) + (static_cast<size_t>(*m_ip++) << 2);
        nLen = 2;
      }
      if (!CopyMatch(nDist, nLen)) return false;

    match_done:
      t = m_ip[-2] & 3u;
      if (t == 0) break;

    trailing_literals:
      if (!CopyLiterals(t)) return false;
      if (m_ip == m_ipEnd) return false;
      t = *m_ip++;
    }
  }
}

bool LzoDecompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t nCapacity, int32_t& nProduced) {
  nProduced = 0;
  if (nLength <= 4 || nLength > nCapacity) return false;
  const uint32_t expected = static_cast<uint32_t>(pSrc[0]) | (static_cast<uint32_t>(pSrc[1]) << 8) |
                            (static_cast<uint32_t>(pSrc[2]) << 16) | (static_cast<uint32_t>(pSrc[3]) << 24);
  if (expected > static_cast<uint32_t>(nCapacity)) return false;

  CLzoReader reader(pSrc + 4, static_cast<size_t>(nLength - 4), pDst, static_cast<size_t>(nCapacity));
  const bool ok = reader.Run();
  nProduced = static_cast<int32_t>(reader.Produced());
  return ok && static_cast<uint32_t>(nProduced) == expected;
}

}  // namespace veltroy
