// CBC deciphering with AVX2: each block is one 16-bit lane, a word of
// sixteen blocks in each register, two such groups side by side. The byte
// substitution goes through sixteen shuffles of sixteen table entries each
// (Inv). Built for any x86-64 target, used only where the processor has
// AVX2 (DecipherAvx2Available).
#include "msg/cipher_simd.h"

#if VELTROY_CIPHER_AVX2

#include <immintrin.h>

#include <cstring>

#include "msg/wipe.h"

namespace veltroy::cipher_detail {
namespace {

#define VELTROY_AVX2 __attribute__((target("avx2")))

// The inverse table by rows of 16 entries, each in both halves of a
// register, as differences: d[h] is row h ^ row h + 1 (h != 7, 15), d[7]
// and d[15] the rows themselves.
struct Rows {
  __m256i d[16];
};

VELTROY_AVX2 inline __m256i Mul(__m256i a, __m256i b) {
  const __m256i one = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epu16(a, b);
  // lo - hi, plus one where that borrows (lo < hi).
  const __m256i noBorrow = _mm256_cmpeq_epi16(_mm256_max_epu16(lo, hi), lo);
  const __m256i r = _mm256_add_epi16(_mm256_sub_epi16(lo, hi), _mm256_add_epi16(noBorrow, one));
  // A zero operand stands for 65536: the product is 1 - a - b.
  const __m256i z = _mm256_or_si256(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero));
  return _mm256_blendv_epi8(r, _mm256_sub_epi16(_mm256_sub_epi16(one, a), b), z);
}

// padd(x, k) for k per lane.
VELTROY_AVX2 inline __m256i Padd(__m256i x, __m256i k) {
  const __m256i m = _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_and_si256(k, _mm256_set1_epi16(1)));
  return _mm256_add_epi16(_mm256_xor_si256(x, m), _mm256_sub_epi16(k, m));
}

// The inverse of padd for a subkey k.
VELTROY_AVX2 inline __m256i Psub(__m256i y, uint16_t k) {
  const uint16_t m = static_cast<uint16_t>(0u - (k & 1u));
  return _mm256_xor_si256(_mm256_sub_epi16(y, _mm256_set1_epi16(static_cast<short>(k - m))),
                          _mm256_set1_epi16(static_cast<short>(m)));
}

// A saturating add of 112 - 16i keeps the top bit of a byte clear only in
// rows 0..i, the low half unchanged: row h collects d[h] ^ .. ^ d[7], which
// is its own entries. The bytes of the upper rows, their top bit flipped,
// go through d[8..15] likewise.
template <int i>
VELTROY_AVX2 inline __m256i Rows2(const Rows& t, __m256i x, __m256i xUpper) {
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(112 - 16 * i));
  return _mm256_xor_si256(_mm256_shuffle_epi8(t.d[i], _mm256_adds_epu8(x, bias)),
                          _mm256_shuffle_epi8(t.d[8 + i], _mm256_adds_epu8(xUpper, bias)));
}

VELTROY_AVX2 inline __m256i Inv(const Rows& t, __m256i x) {
  const __m256i u = _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80)));
  const __m256i a = _mm256_xor_si256(_mm256_xor_si256(Rows2<0>(t, x, u), Rows2<1>(t, x, u)),
                                     _mm256_xor_si256(Rows2<2>(t, x, u), Rows2<3>(t, x, u)));
  const __m256i b = _mm256_xor_si256(_mm256_xor_si256(Rows2<4>(t, x, u), Rows2<5>(t, x, u)),
                                     _mm256_xor_si256(Rows2<6>(t, x, u), Rows2<7>(t, x, u)));
  return _mm256_xor_si256(a, b);
}

VELTROY_AVX2 inline __m256i Set(uint16_t k) { return _mm256_set1_epi16(static_cast<short>(k)); }

// Deciphers the blocks of w (w[g][i] holds word i of sixteen blocks): G
// groups step by step side by side, so that one group's latency overlaps
// with the other's work.
template <int G>
VELTROY_AVX2 void Decipher16(__m256i (*w)[4], const Subkeys& keys, const Rows& t) {
  const uint16_t* ko = keys.k[8];
  __m256i x1[G], x2[G], x3[G], x4[G];
  for (int g = 0; g < G; ++g) {
    x1[g] = _mm256_xor_si256(w[g][0], Set(ko[0]));
    x2[g] = Psub(w[g][1], ko[1]);
    x3[g] = _mm256_xor_si256(w[g][2], Set(ko[2]));
    x4[g] = Psub(w[g][3], ko[3]);
  }
  for (int r = 7; r >= 0; --r) {
    const uint16_t* k = keys.k[r];
    const __m256i k4 = Set(k[4]), k5 = Set(k[5]);
    __m256i h[G], g_[G], sz[G], sy[G], m3[G], sw[G], su[G], a[G], b[G], m1[G], sv[G], c[G];
    for (int g = 0; g < G; ++g) {
      const __m256i P = _mm256_add_epi16(x3[g], x1[g]), Q = _mm256_add_epi16(x4[g], x2[g]);
      const __m256i m5 = Mul(P, Q);
      h[g] = _mm256_xor_si256(x1[g], m5);
      g_[g] = _mm256_xor_si256(x2[g], Mul(m5, P));
      const __m256i e = _mm256_sub_epi16(P, h[g]);
      sz[g] = _mm256_xor_si256(_mm256_sub_epi16(Q, g_[g]), k5);
      m3[g] = Mul(sz[g], k5);
      sy[g] = _mm256_xor_si256(e, m3[g]);
    }
    for (int g = 0; g < G; ++g) {
      const __m256i sq = Inv(t, Padd(m3[g], sy[g]));
      sw[g] = _mm256_xor_si256(g_[g], sq);
      su[g] = _mm256_xor_si256(h[g], Mul(sw[g], sq));
    }
    for (int g = 0; g < G; ++g) {
      a[g] = _mm256_sub_epi16(Inv(t, su[g]), k4);
      m1[g] = Mul(a[g], k4);
      b[g] = _mm256_sub_epi16(Inv(t, sw[g]), m1[g]);
    }
    for (int g = 0; g < G; ++g) {
      sv[g] = Inv(t, Padd(m1[g], b[g]));
      c[g] = _mm256_sub_epi16(Inv(t, sy[g]), sv[g]);
    }
    for (int g = 0; g < G; ++g) {
      const __m256i d = _mm256_sub_epi16(Inv(t, sz[g]), Mul(c[g], sv[g]));
      x1[g] = _mm256_xor_si256(a[g], Set(k[0]));
      x2[g] = Psub(b[g], k[1]);
      x3[g] = _mm256_xor_si256(c[g], Set(k[2]));
      x4[g] = Psub(d, k[3]);
    }
  }
  for (int g = 0; g < G; ++g) {
    w[g][0] = x1[g];
    w[g][1] = x2[g];
    w[g][2] = x3[g];
    w[g][3] = x4[g];
  }
}

}  // namespace

bool DecipherAvx2Available() {
  static const bool bAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return bAvx2;
}

VELTROY_AVX2 size_t DecipherAvx2(uint8_t* pData, size_t nBlocks, const Subkeys& keys, const CCipherTables& tables,
                                 uint16_t chain[4]) {
  constexpr int kGroups = 2;
  constexpr size_t kLanes = 16 * kGroups;
  if (nBlocks < kLanes) return 0;
  Rows t;
  for (int h = 0; h < 16; ++h) {
    alignas(32) uint8_t row[32];
    for (int j = 0; j < 16; ++j) {
      uint16_t v = tables.invWord.lo[16 * h + j];
      if (h != 7 && h != 15) v ^= tables.invWord.lo[16 * (h + 1) + j];
      row[j] = row[16 + j] = static_cast<uint8_t>(v);
    }
    t.d[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(row));
  }
  // Blocks are little-endian words, as this processor's.
  uint64_t prev;
  std::memcpy(&prev, chain, 8);
  const size_t nDone = nBlocks / kLanes * kLanes;
  alignas(32) uint16_t w[kGroups][4][16];
  uint64_t cipherText[kLanes];
  for (size_t off = 0; off < nDone * 8; off += kLanes * 8) {
    uint8_t* p = pData + off;
    std::memcpy(cipherText, p, sizeof cipherText);
    for (size_t l = 0; l < kLanes; ++l)
      for (int i = 0; i < 4; ++i) w[l / 16][i][l % 16] = static_cast<uint16_t>(cipherText[l] >> (16 * i));
    __m256i v[kGroups][4];
    for (int g = 0; g < kGroups; ++g)
      for (int i = 0; i < 4; ++i) v[g][i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[g][i]));
    Decipher16<kGroups>(v, keys, t);
    for (int g = 0; g < kGroups; ++g)
      for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(w[g][i]), v[g][i]);
    for (size_t l = 0; l < kLanes; ++l) {
      uint64_t plain = 0;
      for (int i = 0; i < 4; ++i) plain |= static_cast<uint64_t>(w[l / 16][i][l % 16]) << (16 * i);
      plain ^= l == 0 ? prev : cipherText[l - 1];
      std::memcpy(p + 8 * l, &plain, 8);
    }
    prev = cipherText[kLanes - 1];
  }
  std::memcpy(chain, &prev, 8);
  SecureWipe(w, sizeof w);
  return nDone;
}

}  // namespace veltroy::cipher_detail

#endif
