#include "msg/cipher.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "msg/cipher_detail.h"
#include "msg/cipher_simd.h"
#include "msg/md5.h"
#include "msg/wipe.h"
#include "msg/work_pool.h"

namespace veltroy {
namespace cipher_detail {
namespace {

// The zero operand is rare in real data, so a predicted branch keeps it off
// the critical path (a conditional move would not). lo - hi, plus one on a
// borrow, is a subtract and an add-with-carry.
inline uint16_t Mul(uint16_t x, uint16_t y) {
  const uint32_t p = static_cast<uint32_t>(x) * y;
  if (__builtin_expect(p != 0, 1)) {
    uint32_t lo = p & 0xFFFF;
    const uint32_t hi = p >> 16;
#if defined(__x86_64__) || defined(__i386__)
    __asm__("subl %1, %0\n\tadcl $0, %0" : "+r"(lo) : "r"(hi) : "cc");
    return static_cast<uint16_t>(lo);
#else
    return static_cast<uint16_t>(lo - hi + (lo < hi));
#endif
  }
  return static_cast<uint16_t>(1 - x - y);
}

// padd(x, k) = (x ^ m) + (k - m) with m = 0xFFFF for odd k (k - x) and 0 for
// even k (x + k): no branch, since k is often data here.
inline uint16_t Padd(uint16_t x, uint16_t k) {
  const uint16_t m = static_cast<uint16_t>(0u - (k & 1u));
  return static_cast<uint16_t>((x ^ m) + static_cast<uint16_t>(k - m));
}

// The inverse of Padd for a known k: x from padd(x, k).
inline uint16_t Psub(uint16_t y, uint16_t k) {
  const uint16_t m = static_cast<uint16_t>(0u - (k & 1u));
  return static_cast<uint16_t>(static_cast<uint16_t>(y - static_cast<uint16_t>(k - m)) ^ m);
}

// Word substitutions through two tables each, the high one pre-shifted, so a
// lookup is two loads and an or (CCipherTables). For enciphering's chain the
// tables hold 32-bit values and the high one repeats over 512 entries, so a
// sum below 2^17 is looked up without masking it first. Deciphering runs
// eight blocks side by side and is bound by throughput, not by one chain:
// 16-bit tables take it further.
inline uint32_t SubWide(const CCipherTables& t, uint32_t x) { return t.sub.hi[x >> 8] | t.sub.lo[x & 0xFF]; }
inline uint32_t InvWide(const CCipherTables& t, uint32_t x) { return t.inv.hi[x >> 8] | t.inv.lo[x & 0xFF]; }
inline uint16_t Inv(const CCipherTables& t, uint16_t x) {
  return static_cast<uint16_t>(t.invWord.hi[x >> 8] | t.invWord.lo[x & 0xFF]);
}

// --- Enciphering's chain -------------------------------------------------
// CBC enciphering is one long dependency chain, so every cycle on it counts.
// Its words live in 32-bit registers; "clean" means a word with zero upper
// bits, which multiplication needs. Sums that only feed a substitution stay
// unmasked (below 2^17).

// Mul of clean words, clean: 16-bit subtract and add-with-carry leave the
// upper bits zero, so no zero extension follows.
inline uint32_t MulWide(uint32_t x, uint32_t y) {
  const uint32_t p = x * y;
  if (__builtin_expect(p != 0, 1)) {
    uint32_t lo = p & 0xFFFF;
    const uint32_t hi = p >> 16;
#if defined(__x86_64__) || defined(__i386__)
    __asm__("subw %w1, %w0\n\tadcw $0, %w0" : "+r"(lo) : "r"(hi) : "cc");
    return lo;
#else
    return (lo - hi + (lo < hi)) & 0xFFFF;
#endif
  }
  return (1 - x - y) & 0xFFFF;
}

// Sum of clean words modulo 65536, clean.
inline uint32_t AddWide(uint32_t a, uint32_t b) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__("addw %w1, %w0" : "+r"(a) : "r"(b) : "cc");
  return a;
#else
  return (a + b) & 0xFFFF;
#endif
}

// padd of a clean x, clean.
inline uint32_t PaddWide(uint32_t x, uint32_t k) {
  const uint32_t m = 0u - (k & 1u), km = k - m;
#if defined(__x86_64__) || defined(__i386__)
  __asm__("xorw %w1, %w0\n\taddw %w2, %w0" : "+r"(x) : "r"(m), "r"(km) : "cc");
  return x;
#else
  return ((x ^ m) + km) & 0xFFFF;
#endif
}

// padd of a clean x as a sum below 2^17 whose low word is the result (k - x
// is taken as k - x + 65536): one xor and one add on x's path.
inline uint32_t PaddSum(uint32_t x, uint32_t k) {
  const uint32_t m = 0u - (k & 1u);
  return (x ^ m) + (k + (m & 65537u));
}

inline uint16_t Add(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a + b); }
inline uint16_t Minus(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }

inline void LoadBlock(const uint8_t* p, uint16_t x[4]) {
  for (int i = 0; i < 4; ++i) x[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

inline void StoreBlock(uint8_t* p, const uint16_t x[4]) {
  for (int i = 0; i < 4; ++i) {
    p[2 * i] = static_cast<uint8_t>(x[i]);
    p[2 * i + 1] = static_cast<uint8_t>(x[i] >> 8);
  }
}

}  // namespace

void BuildSubkeys(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables, Subkeys& keys, uint8_t iv[8]) {
  uint8_t digest[16];
  Md5Digest(pKey, nKeyLength > 0 ? static_cast<size_t>(nKeyLength) : 0, digest);
  std::memcpy(iv, digest, 8);

  // Eight words of the digest, then each further group of eight is the
  // previous 128 bits rotated left by 25.
  uint16_t w[kColumns * kRows];
  for (int j = 0; j < 8; ++j) w[j] = static_cast<uint16_t>(digest[2 * j] | (digest[2 * j + 1] << 8));
  for (int j = 8; j < kColumns * kRows; ++j) {
    uint16_t hi, lo;
    switch (j % 8) {
      case 6:
        hi = w[j - 7];
        lo = w[j - 14];
        break;
      case 7:
        hi = w[j - 15];
        lo = w[j - 14];
        break;
      default:
        hi = w[j - 7];
        lo = w[j - 6];
    }
    w[j] = static_cast<uint16_t>((hi << 9) ^ (lo >> 7));
  }
  for (int c = 0; c < kColumns; ++c)
    for (int i = 0; i < kRows; ++i) keys.k[c][i] = Add(w[6 * c + i], tables.offset[c][i]);

  SecureWipe(digest, sizeof digest);
  SecureWipe(w, sizeof w);
}

void EncipherBlock(uint16_t x[4], const Subkeys& keys, const CCipherTables& t) {
  uint32_t x1 = x[0], x2 = x[1], x3 = x[2], x4 = x[3];
  for (int r = 0; r < 8; ++r) {
    const uint16_t* k = keys.k[r];
    const uint32_t k4 = k[4], k5 = k[5];
    const uint32_t a = x1 ^ k[0], b = PaddWide(x2, k[1]), c = (x3 ^ k[2]) & 0xFFFF;
    const uint32_t d = PaddWide(x4 & 0xFFFF, k[3]);
    const uint32_t m1 = MulWide(a, k4), su = SubWide(t, a + k4);
    // b follows the previous round's last multiplication, later than m1: both
    // candidates of padd(m1, b) are ready with m1, and b's parity picks one.
    const uint32_t vEven = b + m1, vOdd = b + 65536 - m1;
    const uint32_t sv = InvWide(t, (b & 1) ? vOdd : vEven), sw = SubWide(t, vEven);
    const uint32_t m2 = MulWide(c, sv), sy = SubWide(t, c + sv), sz = SubWide(t, m2 + d);
    const uint32_t m3 = MulWide(sz, k5);
    const uint32_t sq = InvWide(t, PaddSum(m3, sy)), e = m3 ^ sy, f = k5 ^ sz;
    const uint32_t m4 = MulWide(sw, sq), g = sw ^ sq, h = su ^ m4;
    const uint32_t P = AddWide(e, h), Q = AddWide(f, g);
    const uint32_t m5 = MulWide(P, Q), m6 = MulWide(m5, P);
    x1 = h ^ m5;
    x2 = g ^ m6;
    x3 = P - x1;
    x4 = Q - x2;
  }
  const uint16_t* k = keys.k[8];
  x[0] = static_cast<uint16_t>(x1 ^ k[0]);
  x[1] = static_cast<uint16_t>(PaddWide(x2, k[1]));
  x[2] = static_cast<uint16_t>(x3 ^ k[2]);
  x[3] = static_cast<uint16_t>(PaddWide(x4 & 0xFFFF, k[3]));
}

// Deciphers N independent blocks side by side: each step runs for every
// block before the next, so the long dependency chain of one block overlaps
// with the others'.
// Every step for each lane in turn, fully unrolled so that the lanes' values
// stay in registers.
#define VELTROY_LANES _Pragma("GCC unroll 8") for (int l = 0; l < N; ++l)

template <int N>
inline void DecipherBlocks(uint16_t (*x)[4], const Subkeys& keys, const CCipherTables& t) {
  const uint16_t* ko = keys.k[8];
  uint16_t x1[N], x2[N], x3[N], x4[N];
  VELTROY_LANES {
    x1[l] = x[l][0] ^ ko[0];
    x2[l] = Psub(x[l][1], ko[1]);
    x3[l] = x[l][2] ^ ko[2];
    x4[l] = Psub(x[l][3], ko[3]);
  }
  for (int r = 7; r >= 0; --r) {
    const uint16_t* k = keys.k[r];
    uint16_t P[N], Q[N], m5[N], h[N], g[N], e[N], sz[N], m3[N], sy[N], sw[N], su[N], a[N], m1[N], b[N], sv[N], c[N];
    VELTROY_LANES {
      P[l] = Add(x3[l], x1[l]);
      Q[l] = Add(x4[l], x2[l]);
    }
    VELTROY_LANES m5[l] = Mul(P[l], Q[l]);
    VELTROY_LANES {
      h[l] = x1[l] ^ m5[l];
      g[l] = x2[l] ^ Mul(m5[l], P[l]);
      e[l] = Minus(P[l], h[l]);
      sz[l] = Minus(Q[l], g[l]) ^ k[5];
    }
    VELTROY_LANES {
      m3[l] = Mul(sz[l], k[5]);
      sy[l] = e[l] ^ m3[l];
    }
    VELTROY_LANES {
      const uint16_t sq = Inv(t, Padd(m3[l], sy[l]));
      sw[l] = g[l] ^ sq;
      su[l] = h[l] ^ Mul(sw[l], sq);
    }
    VELTROY_LANES {
      a[l] = Minus(Inv(t, su[l]), k[4]);
      m1[l] = Mul(a[l], k[4]);
      b[l] = Minus(Inv(t, sw[l]), m1[l]);
    }
    VELTROY_LANES {
      sv[l] = Inv(t, Padd(m1[l], b[l]));
      c[l] = Minus(Inv(t, sy[l]), sv[l]);
    }
    VELTROY_LANES {
      const uint16_t d = Minus(Inv(t, sz[l]), Mul(c[l], sv[l]));
      x1[l] = a[l] ^ k[0];
      x2[l] = Psub(b[l], k[1]);
      x3[l] = c[l] ^ k[2];
      x4[l] = Psub(d, k[3]);
    }
  }
  VELTROY_LANES {
    x[l][0] = x1[l];
    x[l][1] = x2[l];
    x[l][2] = x3[l];
    x[l][3] = x4[l];
  }
}

#undef VELTROY_LANES

void DecipherBlock(uint16_t x[4], const Subkeys& keys, const CCipherTables& t) {
  DecipherBlocks<1>(reinterpret_cast<uint16_t(*)[4]>(x), keys, t);
}

}  // namespace cipher_detail

using namespace cipher_detail;

void PayloadEncipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength,
                     const CCipherTables& tables) {
  if (nLength <= 0) return;
  CEncipherStream(pKey, nKeyLength, tables).Blocks(pData, static_cast<size_t>(nLength));
}

static_assert(sizeof(Subkeys) == sizeof(uint16_t) * CDecipherStream::kSubkeyWords);

namespace {

// A stream's subkeys and its chain's start (the initialisation vector).
void StartStream(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables,
                 uint16_t (&keyWords)[CDecipherStream::kSubkeyWords], uint16_t (&chain)[4]) {
  uint8_t iv[8];
  Subkeys keys;
  BuildSubkeys(pKey, nKeyLength, tables, keys, iv);
  std::memcpy(keyWords, &keys, sizeof keys);
  LoadBlock(iv, chain);
  SecureWipe(&keys, sizeof keys);
  SecureWipe(iv, sizeof iv);
}

}  // namespace

CEncipherStream::CEncipherStream(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables)
    : m_tables(tables) {
  StartStream(pKey, nKeyLength, tables, m_keys, m_chain);
}

CEncipherStream::~CEncipherStream() {
  SecureWipe(m_keys, sizeof m_keys);
  SecureWipe(m_chain, sizeof m_chain);
}

void CEncipherStream::Blocks(uint8_t* pData, size_t nLength) {
  Subkeys keys;
  std::memcpy(&keys, m_keys, sizeof keys);
  const size_t n = nLength & ~size_t{7};
  for (size_t off = 0; off < n; off += 8) {
    uint16_t x[4];
    LoadBlock(pData + off, x);
    for (int i = 0; i < 4; ++i) x[i] ^= m_chain[i];
    EncipherBlock(x, keys, m_tables);
    StoreBlock(pData + off, x);
    std::memcpy(m_chain, x, sizeof m_chain);
  }
  SecureWipe(&keys, sizeof keys);
}

CDecipherStream::CDecipherStream(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables, CWorkPool* pPool)
    : m_tables(tables), m_pool(pPool != nullptr ? *pPool : CWorkPool::Shared()) {
  StartStream(pKey, nKeyLength, tables, m_keys, m_chain);
}

CDecipherStream::~CDecipherStream() {
  SecureWipe(m_keys, sizeof m_keys);
  SecureWipe(m_chain, sizeof m_chain);
}

namespace {

// Deciphers the whole blocks of pData[0..n) in place, chain holding the
// ciphertext block before them (the initialisation vector before the
// first) and, after, the last ciphertext block of the run.
void DecipherRun(uint8_t* pData, size_t nLength, const uint16_t (&keyWords)[CDecipherStream::kSubkeyWords],
                 const CCipherTables& tables, uint16_t chain[4]) {
  Subkeys keys;
  std::memcpy(&keys, keyWords, sizeof keys);
  const size_t n = nLength & ~size_t{7};
  // Unlike enciphering, CBC deciphering has no chain between the block
  // operations themselves, so several blocks go through at once.
  constexpr int kLanes = 8;
  uint16_t x[kLanes][4];
  size_t off = 0;
#if VELTROY_CIPHER_AVX2
  if (DecipherAvx2Available()) off = 8 * DecipherAvx2(pData, n / 8, keys, tables, chain);
#endif
  auto finish = [&](int lanes) {
    for (int l = 0; l < lanes; ++l) {
      uint8_t* p = pData + off + 8 * l;
      uint16_t cipherText[4];
      LoadBlock(p, cipherText);
      for (int i = 0; i < 4; ++i) x[l][i] ^= chain[i];
      StoreBlock(p, x[l]);
      std::memcpy(chain, cipherText, sizeof cipherText);
    }
  };
  for (; off + 8 * kLanes <= n; off += 8 * kLanes) {
    for (int l = 0; l < kLanes; ++l) LoadBlock(pData + off + 8 * l, x[l]);
    DecipherBlocks<kLanes>(x, keys, tables);
    finish(kLanes);
  }
  for (; off < n; off += 8) {
    LoadBlock(pData + off, x[0]);
    DecipherBlocks<1>(x, keys, tables);
    finish(1);
  }
  SecureWipe(x, sizeof x);
  SecureWipe(&keys, sizeof keys);
}

}  // namespace

// How a piece is split: more parts than threads, so that a thread the
// system holds back (the machine is busy) leaves its parts to the others
// rather than hold up the piece.
size_t CDecipherStream::Parts(size_t nBlocks) const {
  return m_pool.Width() > 1 && nBlocks >= 2 * kBlocksPerPart ? std::min(kMaxParts, nBlocks / kBlocksPerPart) : 1;
}

// Block i needs only ciphertext block i - 1: each part starts from a copy of
// the ciphertext block before it, taken before any part overwrites it; the
// stream's chain moves on to the piece's last ciphertext block.
void CDecipherStream::SplitChains(const uint8_t* pData, size_t nBlocks, size_t nParts, uint16_t (*chains)[4]) {
  const size_t nPerPart = nBlocks / nParts;
  std::memcpy(chains[0], m_chain, sizeof m_chain);
  for (size_t k = 1; k < nParts; ++k) LoadBlock(pData + (k * nPerPart - 1) * 8, chains[k]);
  LoadBlock(pData + (nBlocks - 1) * 8, m_chain);
}

void CDecipherStream::Blocks(uint8_t* pData, size_t nLength) {
  const size_t nBlocks = nLength / 8;
  const size_t nParts = Parts(nBlocks);
  if (nParts <= 1) {
    DecipherRun(pData, nLength, m_keys, m_tables, m_chain);
    return;
  }
  uint16_t chains[kMaxParts][4];
  SplitChains(pData, nBlocks, nParts, chains);
  const size_t nPerPart = nBlocks / nParts;
  m_pool.Run(nParts, [&](size_t k) {
    const size_t nFirst = k * nPerPart, nEnd = k + 1 == nParts ? nBlocks : nFirst + nPerPart;
    DecipherRun(pData + nFirst * 8, (nEnd - nFirst) * 8, m_keys, m_tables, chains[k]);
  });
  SecureWipe(chains, sizeof chains);
}

CWorkPool::CJob CDecipherStream::Post(uint8_t* pData, size_t nLength) {
  const size_t nBlocks = nLength / 8;
  if (nBlocks == 0) return {};
  const size_t nParts = Parts(nBlocks), nPerPart = nBlocks / nParts;
  struct Chains {
    uint16_t c[kMaxParts][4];
  } chains;
  uint16_t chain[4];
  std::memcpy(chain, m_chain, sizeof chain);
  SplitChains(pData, nBlocks, nParts, chains.c);
  try {
    return m_pool.Post(nParts, [this, pData, nBlocks, nParts, nPerPart, chains](size_t k) {
      const size_t nFirst = k * nPerPart, nEnd = k + 1 == nParts ? nBlocks : nFirst + nPerPart;
      uint16_t start[4];
      std::memcpy(start, chains.c[k], sizeof start);
      DecipherRun(pData + nFirst * 8, (nEnd - nFirst) * 8, m_keys, m_tables, start);
    });
  } catch (const std::bad_alloc&) {
    std::memcpy(m_chain, chain, sizeof chain);
    Blocks(pData, nLength);
    return {};
  }
}

void PayloadDecipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength,
                     const CCipherTables& tables) {
  if (nLength <= 0) return;
  CDecipherStream stream(pKey, nKeyLength, tables);
  stream.Blocks(pData, static_cast<size_t>(nLength));
}

}  // namespace veltroy
