#include "msg/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "msg/wipe.h"

namespace veltroy {
namespace {

constexpr size_t kBlock = 64;

// MD5 reads its message as little-endian words. Going through memcpy lets p have any alignment,
// which matters because whole blocks are read directly from the caller's data.
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The inverse of LoadLe32, used for the length field and the digest, so both have the same byte
// order on every host.
inline void StoreLe32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// The four auxiliary functions in forms that need the fewest dependent
// operations: F and G as selections, H as a plain xor, I with one not.
#define VELTROY_MD5_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// Each bit of z picks the bit of x when set and of y when clear; F does the same with x choosing
// between y and z.
#define VELTROY_MD5_G(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define VELTROY_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define VELTROY_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// One step changes only a, and b is both an input to f and the final addend. It expands to two
// statements and so can't be the body of an unbraced if or loop. The addition relies on uint32_t
// wrapping modulo 2^32.
#define VELTROY_MD5_STEP(f, a, b, c, d, m, t, s) \
  a += f(b, c, d) + (m) + (t);                   \
  a = std::rotl(a, s) + (b)

// Runs the compression function over nBlocks consecutive 64-byte blocks.
void Md5Blocks(uint32_t state[4], const uint8_t* p, size_t nBlocks) {
  // The state lives in locals across all blocks and is written back once at the end. With nBlocks
  // 0 it comes back unchanged and p is not read.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; nBlocks > 0; --nBlocks, p += kBlock) {
    const uint32_t x0 = LoadLe32(p), x1 = LoadLe32(p + 4), x2 = LoadLe32(p + 8), x3 = LoadLe32(p + 12),
                   x4 = LoadLe32(p + 16), x5 = LoadLe32(p + 20), x6 = LoadLe32(p + 24), x7 = LoadLe32(p + 28),
                   x8 = LoadLe32(p + 32), x9 = LoadLe32(p + 36), x10 = LoadLe32(p + 40), x11 = LoadLe32(p + 44),
                   x12 = LoadLe32(p + 48), x13 = LoadLe32(p + 52), x14 = LoadLe32(p + 56), x15 = LoadLe32(p + 60);
    // The values from before this block, added back after the 64 steps.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Instead of moving values between registers, each step names them rotated by one place: a, d,
    // c, b are updated in turn, and after four steps the order repeats. This round takes the words
    // in order, x0 to x15. Each step needs the result of the one before, so the lines can't be
    // reordered.
    VELTROY_MD5_STEP(VELTROY_MD5_F, a, b, c, d, x0, 0xd76aa478, 7);
    VELTROY_MD5_STEP(VELTROY_MD5_F, d, a, b, c, x1, 0xe8c7b756, 12);
    VELTROY_MD5_STEP(VELTROY_MD5_F, c, d, a, b, x2, 0x242070db, 17);
    VELTROY_MD5_STEP(VELTROY_MD5_F, b, c, d, a, x3, 0xc1bdceee, 22);
    VELTROY_MD5_STEP(VELTROY_MD5_F, a, b, c, d, x4, 0xf57c0faf, 7);
    VELTROY_MD5_STEP(VELTROY_MD5_F, d, a, b, c, x5, 0x4787c62a, 12);
    VELTROY_MD5_STEP(VELTROY_MD5_F, c, d, a, b, x6, 0xa8304613, 17);
    VELTROY_MD5_STEP(VELTROY_MD5_F, b, c, d, a, x7, 0xfd469501, 22);
    VELTROY_MD5_STEP(VELTROY_MD5_F, a, b, c, d, x8, 0x698098d8, 7);
    VELTROY_MD5_STEP(VELTROY_MD5_F, d, a, b, c, x9, 0x8b44f7af, 12);
    VELTROY_MD5_STEP(VELTROY_MD5_F, c, d, a, b, x10, 0xffff5bb1, 17);
    VELTROY_MD5_STEP(VELTROY_MD5_F, b, c, d, a, x11, 0x895cd7be, 22);
    VELTROY_MD5_STEP(VELTROY_MD5_F, a, b, c, d, x12, 0x6b901122, 7);
    VELTROY_MD5_STEP(VELTROY_MD5_F, d, a, b, c, x13, 0xfd987193, 12);
    VELTROY_MD5_STEP(VELTROY_MD5_F, c, d, a, b, x14, 0xa679438e, 17);
    VELTROY_MD5_STEP(VELTROY_MD5_F, b, c, d, a, x15, 0x49b40821, 22);

    // The word index advances by 5 modulo 16 from 1: 1, 6, 11, then 16 wraps to 0. Each word is
    // still used exactly once in the round.
    VELTROY_MD5_STEP(VELTROY_MD5_G, a, b, c, d, x1, 0xf61e2562, 5);
    VELTROY_MD5_STEP(VELTROY_MD5_G, d, a, b, c, x6, 0xc040b340, 9);
    VELTROY_MD5_STEP(VELTROY_MD5_G, c, d, a, b, x11, 0x265e5a51, 14);
    VELTROY_MD5_STEP(VELTROY_MD5_G, b, c, d, a, x0, 0xe9b6c7aa, 20);
    VELTROY_MD5_STEP(VELTROY_MD5_G, a, b, c, d, x5, 0xd62f105d, 5);
    VELTROY_MD5_STEP(VELTROY_MD5_G, d, a, b, c, x10, 0x02441453, 9);
    VELTROY_MD5_STEP(VELTROY_MD5_G, c, d, a, b, x15, 0xd8a1e681, 14);
    VELTROY_MD5_STEP(VELTROY_MD5_G, b, c, d, a, x4, 0xe7d3fbc8, 20);
    VELTROY_MD5_STEP(VELTROY_MD5_G, a, b, c, d, x9, 0x21e1cde6, 5);
    VELTROY_MD5_STEP(VELTROY_MD5_G, d, a, b, c, x14, 0xc33707d6, 9);
    VELTROY_MD5_STEP(VELTROY_MD5_G, c, d, a, b, x3, 0xf4d50d87, 14);
    VELTROY_MD5_STEP(VELTROY_MD5_G, b, c, d, a, x8, 0x455a14ed, 20);
    VELTROY_MD5_STEP(VELTROY_MD5_G, a, b, c, d, x13, 0xa9e3e905, 5);
    VELTROY_MD5_STEP(VELTROY_MD5_G, d, a, b, c, x2, 0xfcefa3f8, 9);
    VELTROY_MD5_STEP(VELTROY_MD5_G, c, d, a, b, x7, 0x676f02d9, 14);
    VELTROY_MD5_STEP(VELTROY_MD5_G, b, c, d, a, x12, 0x8d2a4c8a, 20);

    // Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, then 17 wraps to 1.
    VELTROY_MD5_STEP(VELTROY_MD5_H, a, b, c, d, x5, 0xfffa3942, 4);
    VELTROY_MD5_STEP(VELTROY_MD5_H, d, a, b, c, x8, 0x8771f681, 11);
    VELTROY_MD5_STEP(VELTROY_MD5_H, c, d, a, b, x11, 0x6d9d6122, 16);
    VELTROY_MD5_STEP(VELTROY_MD5_H, b, c, d, a, x14, 0xfde5380c, 23);
    VELTROY_MD5_STEP(VELTROY_MD5_H, a, b, c, d, x1, 0xa4beea44, 4);
    VELTROY_MD5_STEP(VELTROY_MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11);
    VELTROY_MD5_STEP(VELTROY_MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16);
    VELTROY_MD5_STEP(VELTROY_MD5_H, b, c, d, a, x10, 0xbebfbc70, 23);
    VELTROY_MD5_STEP(VELTROY_MD5_H, a, b, c, d, x13, 0x289b7ec6, 4);
    VELTROY_MD5_STEP(VELTROY_MD5_H, d, a, b, c, x0, 0xeaa127fa, 11);
    VELTROY_MD5_STEP(VELTROY_MD5_H, c, d, a, b, x3, 0xd4ef3085, 16);
    VELTROY_MD5_STEP(VELTROY_MD5_H, b, c, d, a, x6, 0x04881d05, 23);
    VELTROY_MD5_STEP(VELTROY_MD5_H, a, b, c, d, x9, 0xd9d4d039, 4);
    VELTROY_MD5_STEP(VELTROY_MD5_H, d, a, b, c, x12, 0xe6db99e5, 11);
    VELTROY_MD5_STEP(VELTROY_MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16);
    VELTROY_MD5_STEP(VELTROY_MD5_H, b, c, d, a, x2, 0xc4ac5665, 23);

    // The last round starts at 0 and advances by 7 modulo 16: 0, 7, 14, then 21 wraps to 5.
    VELTROY_MD5_STEP(VELTROY_MD5_I, a, b, c, d, x0, 0xf4292244, 6);
    VELTROY_MD5_STEP(VELTROY_MD5_I, d, a, b, c, x7, 0x432aff97, 10);
    VELTROY_MD5_STEP(VELTROY_MD5_I, c, d, a, b, x14, 0xab9423a7, 15);
    VELTROY_MD5_STEP(VELTROY_MD5_I, b, c, d, a, x5, 0xfc93a039, 21);
    VELTROY_MD5_STEP(VELTROY_MD5_I, a, b, c, d, x12, 0x655b59c3, 6);
    VELTROY_MD5_STEP(VELTROY_MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10);
    VELTROY_MD5_STEP(VELTROY_MD5_I, c, d, a, b, x10, 0xffeff47d, 15);
    VELTROY_MD5_STEP(VELTROY_MD5_I, b, c, d, a, x1, 0x85845dd1, 21);
    VELTROY_MD5_STEP(VELTROY_MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6);
    VELTROY_MD5_STEP(VELTROY_MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
    VELTROY_MD5_STEP(VELTROY_MD5_I, c, d, a, b, x6, 0xa3014314, 15);
    VELTROY_MD5_STEP(VELTROY_MD5_I, b, c, d, a, x13, 0x4e0811a1, 21);
    VELTROY_MD5_STEP(VELTROY_MD5_I, a, b, c, d, x4, 0xf7537e82, 6);
    VELTROY_MD5_STEP(VELTROY_MD5_I, d, a, b, c, x11, 0xbd3af235, 10);
    VELTROY_MD5_STEP(VELTROY_MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
    VELTROY_MD5_STEP(VELTROY_MD5_I, b, c, d, a, x9, 0xeb86d391, 21);

    // Adding the saved values makes the result depend on the incoming state in a way that running
    // the steps backwards can't undo. The sums carry into the next block.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef VELTROY_MD5_STEP
#undef VELTROY_MD5_F
#undef VELTROY_MD5_G
#undef VELTROY_MD5_H
#undef VELTROY_MD5_I

// The padding after the last rest (< 64) bytes of a message of nLength
// bytes, and the digest out of state.
void Md5Finish(uint32_t state[4], const uint8_t* pRest, size_t rest, uint64_t nLength, uint8_t* pOut) {
  uint8_t tail[2 * kBlock] = {};
  if (rest) std::memcpy(tail, pRest, rest);
  tail[rest] = 0x80;
  const size_t tailBlocks = rest < kBlock - 8 ? 1 : 2;
  const uint64_t bits = nLength << 3;
  StoreLe32(tail + tailBlocks * kBlock - 8, static_cast<uint32_t>(bits));
  StoreLe32(tail + tailBlocks * kBlock - 4, static_cast<uint32_t>(bits >> 32));
  Md5Blocks(state, tail, tailBlocks);
  for (int i = 0; i < 4; ++i) StoreLe32(pOut + 4 * i, state[i]);
  SecureWipe(tail, sizeof tail);
}

}  // namespace

uint8_t* Md5Digest(const uint8_t* pData, size_t nLength, uint8_t* pOut) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  // Whole blocks are hashed where they lie; only the tail and the padding
  // pass through the local buffer.
  const size_t whole = nLength / kBlock;
  Md5Blocks(state, pData, whole);
  Md5Finish(state, pData + whole * kBlock, nLength % kBlock, nLength, pOut);
  SecureWipe(state, sizeof state);
  return pOut;
}

CMd5::~CMd5() {
  SecureWipe(m_state, sizeof m_state);
  SecureWipe(m_buf, sizeof m_buf);
}

void CMd5::Update(const uint8_t* pData, size_t nLength) {
  m_nLength += nLength;
  if (m_nBuffered) {
    const size_t n = std::min(nLength, kBlock - m_nBuffered);
    std::memcpy(m_buf + m_nBuffered, pData, n);
    m_nBuffered += n;
    pData += n;
    nLength -= n;
    if (m_nBuffered < kBlock) return;
    Md5Blocks(m_state, m_buf, 1);
    m_nBuffered = 0;
  }
  const size_t whole = nLength / kBlock;
  Md5Blocks(m_state, pData, whole);
  m_nBuffered = nLength % kBlock;
  std::memcpy(m_buf, pData + whole * kBlock, m_nBuffered);
}

void CMd5::Final(uint8_t* pOut) { Md5Finish(m_state, m_buf, m_nBuffered, m_nLength, pOut); }

}  // namespace veltroy
