#include "msg/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltroy {
namespace {

#if defined(__x86_64__)

// Folding constants of the bit-reflected polynomial 0x104C11DB7: x^n mod P
// reflected into 32 bits and shifted left by one, the Barrett quotient
// x^64 / P and P itself, both reflected into 33 bits.
constexpr uint64_t kPoly = 0x104C11DB7;

constexpr uint64_t Reflect(uint64_t v, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}

constexpr uint64_t XPowMod(int n) {
  uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kPoly;
  }
  return r;
}

constexpr uint64_t Fold(int n) { return Reflect(XPowMod(n), 32) << 1; }

constexpr uint64_t BarrettQuotient() {
  // x^64 / P: long division of a 65-bit dividend, kept as the quotient bits
  // and the running remainder.
  uint64_t q = 0, rem = 0;
  for (int bit = 64; bit >= 0; --bit) {
    rem = (rem << 1) | (bit == 64 ? 1 : 0);
    if (rem & (uint64_t{1} << 32)) {
      rem ^= kPoly;
      q |= uint64_t{1} << bit;
    }
  }
  return q;
}

constexpr uint64_t kK1 = Fold(4 * 128 + 32), kK2 = Fold(4 * 128 - 32);  // fold by 512 bits
constexpr uint64_t kK3 = Fold(128 + 32), kK4 = Fold(128 - 32);          // fold by 128 bits
constexpr uint64_t kK5 = Fold(64);                                      // 64 to 32 bits
constexpr uint64_t kMu = Reflect(BarrettQuotient(), 33), kP = Reflect(kPoly, 33);

static_assert(kK1 == 0x154442bd4 && kK3 == 0x1751997d0 && kP == 0x1db710641);

// Folds n bytes (n >= 64, a multiple of 16) into the running CRC register
// (the inverted CRC, as the table method keeps it).
#define VELTROY_CLMUL __attribute__((target("pclmul,sse4.1")))

VELTROY_CLMUL inline __m128i Load(const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }

// x moved forward by the distance k stands for, then the data found there.
VELTROY_CLMUL inline __m128i FoldIn(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

VELTROY_CLMUL uint32_t FoldClmul(uint32_t reg, const uint8_t* p, size_t n) {
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k12 = _mm_set_epi64x(static_cast<long long>(kK2), static_cast<long long>(kK1));
  for (; n >= 64; n -= 64, p += 64) {
    x1 = FoldIn(x1, k12, Load(p));
    x2 = FoldIn(x2, k12, Load(p + 16));
    x3 = FoldIn(x3, k12, Load(p + 32));
    x4 = FoldIn(x4, k12, Load(p + 48));
  }
  const __m128i k34 = _mm_set_epi64x(static_cast<long long>(kK4), static_cast<long long>(kK3));
  x1 = FoldIn(x1, k34, x2);
  x1 = FoldIn(x1, k34, x3);
  x1 = FoldIn(x1, k34, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = FoldIn(x1, k34, Load(p));

  // 128 bits to 64, then to 32, then the Barrett reduction.
  const __m128i mask = _mm_setr_epi32(-1, 0, -1, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k34, 0x10));
  const __m128i k5 = _mm_set_epi64x(0, static_cast<long long>(kK5));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k5, 0x00));
  const __m128i poly = _mm_set_epi64x(static_cast<long long>(kMu), static_cast<long long>(kP));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask), poly, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

#undef VELTROY_CLMUL

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && HaveClmul()) {
    const size_t bulk = n & ~size_t{15};
    crc = ~FoldClmul(~crc, p, bulk);
    p += bulk;
    n -= bulk;
  }
#endif
  // zlib's length is 32 bits wide.
  while (n > 0) {
    const uInt piece = n > 0x40000000 ? 0x40000000u : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(crc32(crc, p, piece));
    p += piece;
    n -= piece;
  }
  return crc;
}

}  // namespace veltroy
