// Internals of the payload cipher, visible to its tests: the default
// substitution table and key-schedule placement constants (the build
// settings cipher.subst and cipher.offsets default to them), multiplication
// modulo 65537 and the subkey schedule. Both ends of a connection must agree
// on the tables; changing a default breaks the protocol with every installer
// built without the settings.
#pragma once

#include <array>
#include <cstdint>

#include "msg/cipher.h"

namespace veltroy::cipher_detail {

// --- Substitution table ----------------------------------------------------
// Inversion in GF(2^8) (polynomial x^8+x^4+x^3+x^2+1) followed by an
// invertible affine map over GF(2) and a constant: a bijection with good
// non-linearity, generated here so that the table and its inverse can never
// disagree.

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    const bool carry = a & 0x80;
    a = static_cast<uint8_t>(a << 1);
    if (carry) a ^= 0x1D;
    b >>= 1;
  }
  return r;
}

constexpr uint8_t GfInv(uint8_t a) {
  if (a == 0) return 0;
  // a^254 = a^-1 in GF(2^8).
  uint8_t r = 1, base = a;
  for (int e = 254; e; e >>= 1) {
    if (e & 1) r = GfMul(r, base);
    base = GfMul(base, base);
  }
  return r;
}

constexpr uint8_t Rotl8(uint8_t v, int s) { return static_cast<uint8_t>((v << s) | (v >> (8 - s))); }

constexpr uint8_t kSubstAffineConst = 0x5C;

constexpr std::array<uint8_t, 256> MakeSubstTable() {
  std::array<uint8_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t v = GfInv(static_cast<uint8_t>(x));
    // 1 + x + x^3 is prime to x^8 + 1, so this circulant map is invertible.
    t[x] = static_cast<uint8_t>(v ^ Rotl8(v, 1) ^ Rotl8(v, 3) ^ kSubstAffineConst);
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> SubstTable = MakeSubstTable();

constexpr std::array<uint8_t, 256> MakeInverse(const std::array<uint8_t, 256>& t) {
  std::array<uint8_t, 256> inv{};
  for (int x = 0; x < 256; ++x) inv[t[x]] = static_cast<uint8_t>(x);
  return inv;
}

inline constexpr std::array<uint8_t, 256> SubstTableInv = MakeInverse(SubstTable);

constexpr bool IsPermutation(const std::array<uint8_t, 256>& t) {
  bool seen[256] = {};
  for (uint8_t v : t) {
    if (seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

constexpr bool HasNoFixedPoint(const std::array<uint8_t, 256>& t) {
  for (int x = 0; x < 256; ++x)
    if (t[x] == x) return false;
  return true;
}

static_assert(IsPermutation(SubstTable), "SubstTable must be a permutation");
static_assert(HasNoFixedPoint(SubstTable), "SubstTable must move every byte");
static_assert(HasNoFixedPoint(SubstTableInv), "SubstTableInv must move every byte");

// --- Subkey offsets -------------------------------------------------------
// Table positions of the offsets' high (pH) and low (pL) bytes: a start, a
// step per column and a step per row. Odd steps chosen so that the 54
// positions of each byte are all different.
constexpr unsigned kOffsetHighStart = 0x3B, kOffsetHighColStep = 37, kOffsetHighRowStep = 5;
constexpr unsigned kOffsetLowStart = 0xC4, kOffsetLowColStep = 59, kOffsetLowRowStep = 7;

constexpr int kRows = 6, kColumns = 9;

constexpr uint8_t OffsetPos(unsigned start, unsigned colStep, unsigned rowStep, int column, int row) {
  return static_cast<uint8_t>(start + colStep * static_cast<unsigned>(column) + rowStep * static_cast<unsigned>(row));
}

constexpr bool PositionsDistinct(unsigned start, unsigned colStep, unsigned rowStep) {
  bool seen[256] = {};
  for (int c = 0; c < kColumns; ++c)
    for (int i = 0; i < kRows; ++i) {
      const uint8_t p = OffsetPos(start, colStep, rowStep, c, i);
      if (seen[p]) return false;
      seen[p] = true;
    }
  return true;
}

static_assert(PositionsDistinct(kOffsetHighStart, kOffsetHighColStep, kOffsetHighRowStep));
static_assert(PositionsDistinct(kOffsetLowStart, kOffsetLowColStep, kOffsetLowRowStep));

inline constexpr std::array<uint8_t, 6> kDefaultOffsets = {kOffsetHighStart, kOffsetHighColStep, kOffsetHighRowStep,
                                                           kOffsetLowStart,  kOffsetLowColStep,  kOffsetLowRowStep};

// The offset added to the subkey in row `row` of column `column`.
constexpr uint16_t SubkeyOffset(const CipherTables& t, int column, int row) {
  const uint8_t pH = OffsetPos(t.offsets[0], t.offsets[1], t.offsets[2], column, row);
  const uint8_t pL = OffsetPos(t.offsets[3], t.offsets[4], t.offsets[5], column, row);
  return static_cast<uint16_t>((t.subst[t.subst[pH]] << 8) | t.subst[t.subst[pL]]);
}

// --- Arithmetic ----------------------------------------------------------

// Multiplication modulo 65537 with the word 0 standing for 65536.
constexpr uint16_t CipherMul(uint16_t x, uint16_t y) {
  const uint32_t p = static_cast<uint32_t>(x) * y;
  if (p != 0) {
    const uint32_t lo = p & 0xFFFF, hi = p >> 16;
    return static_cast<uint16_t>(lo - hi + (lo < hi ? 1 : 0));
  }
  return static_cast<uint16_t>(1 - x - y);
}

static_assert(CipherMul(0, 0) == 1 && CipherMul(0, 1) == 0 && CipherMul(2, 32769) == 1);

// --- Key schedule ---------------------------------------------------------

// Subkeys by column (round 0..7, then the output transform) and row K0..K5.
struct Subkeys {
  uint16_t k[kColumns][kRows];
};

// Digests the key, fills the subkeys and the 8-byte initialisation vector.
void BuildSubkeys(const uint8_t* pKey, int32_t nKeyLength, const CCipherTables& tables, Subkeys& keys, uint8_t iv[8]);

void EncipherBlock(uint16_t x[4], const Subkeys& keys, const CCipherTables& tables);
void DecipherBlock(uint16_t x[4], const Subkeys& keys, const CCipherTables& tables);

}  // namespace veltroy::cipher_detail
