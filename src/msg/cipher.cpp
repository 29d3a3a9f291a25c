#include "msg/cipher.h"

#include <cstring>

#include "msg/cipher_detail.h"
#include "msg/md5.h"
#include "msg/wipe.h"

namespace veltroy {
namespace cipher_detail {
namespace {

inline uint16_t Mul(uint16_t x, uint16_t y) { return CipherMul(x, y); }

// k - x when k is odd, x + k when it is even; without a branch, since k is
// often data here.
inline uint16_t Padd(uint16_t x, uint16_t k) {
  const uint16_t m = static_cast<uint16_t>(0u - (k & 1u));
  return static_cast<uint16_t>(k + static_cast<uint16_t>((x ^ m) - m));
}

// The inverse of Padd for a known k: x from padd(x, k).
inline uint16_t Psub(uint16_t y, uint16_t k) {
  return (k & 1) ? static_cast<uint16_t>(k - y) : static_cast<uint16_t>(y - k);
}

inline uint16_t Sub(uint16_t x) { return static_cast<uint16_t>((SubstTable[x >> 8] << 8) | SubstTable[x & 0xFF]); }

inline uint16_t Inv(uint16_t x) {
  return static_cast<uint16_t>((SubstTableInv[x >> 8] << 8) | SubstTableInv[x & 0xFF]);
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

void BuildSubkeys(const uint8_t* pKey, int32_t nKeyLength, Subkeys& keys, uint8_t iv[8]) {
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
    for (int i = 0; i < kRows; ++i) keys.k[c][i] = Add(w[6 * c + i], SubkeyOffset(c, i));

  SecureWipe(digest, sizeof digest);
  SecureWipe(w, sizeof w);
}

void EncipherBlock(uint16_t x[4], const Subkeys& keys) {
  uint16_t x1 = x[0], x2 = x[1], x3 = x[2], x4 = x[3];
  for (int r = 0; r < 8; ++r) {
    const uint16_t* k = keys.k[r];
    const uint16_t a = x1 ^ k[0], b = Padd(x2, k[1]), c = x3 ^ k[2], d = Padd(x4, k[3]);
    const uint16_t m1 = Mul(a, k[4]), su = Sub(Add(a, k[4]));
    const uint16_t sv = Inv(Padd(m1, b)), sw = Sub(Add(b, m1));
    const uint16_t m2 = Mul(c, sv), sy = Sub(Add(c, sv)), sz = Sub(Add(m2, d));
    const uint16_t m3 = Mul(sz, k[5]);
    const uint16_t sq = Inv(Padd(m3, sy)), e = m3 ^ sy, f = k[5] ^ sz;
    const uint16_t m4 = Mul(sw, sq), g = sw ^ sq, h = su ^ m4;
    const uint16_t P = Add(e, h), Q = Add(f, g);
    const uint16_t m5 = Mul(P, Q), m6 = Mul(m5, P);
    x1 = h ^ m5;
    x2 = g ^ m6;
    x3 = Minus(P, x1);
    x4 = Minus(Q, x2);
  }
  const uint16_t* k = keys.k[8];
  x[0] = x1 ^ k[0];
  x[1] = Padd(x2, k[1]);
  x[2] = x3 ^ k[2];
  x[3] = Padd(x4, k[3]);
}

void DecipherBlock(uint16_t x[4], const Subkeys& keys) {
  const uint16_t* ko = keys.k[8];
  uint16_t x1 = x[0] ^ ko[0], x2 = Psub(x[1], ko[1]), x3 = x[2] ^ ko[2], x4 = Psub(x[3], ko[3]);
  for (int r = 7; r >= 0; --r) {
    const uint16_t* k = keys.k[r];
    const uint16_t P = Add(x3, x1), Q = Add(x4, x2);
    const uint16_t m5 = Mul(P, Q), m6 = Mul(m5, P);
    const uint16_t h = x1 ^ m5, g = x2 ^ m6, e = Minus(P, h), f = Minus(Q, g);
    const uint16_t sz = f ^ k[5], m3 = Mul(sz, k[5]), sy = e ^ m3;
    const uint16_t sq = Inv(Padd(m3, sy)), sw = g ^ sq, m4 = Mul(sw, sq), su = h ^ m4;
    const uint16_t a = Minus(Inv(su), k[4]);
    const uint16_t m1 = Mul(a, k[4]), b = Minus(Inv(sw), m1);
    const uint16_t sv = Inv(Padd(m1, b)), c = Minus(Inv(sy), sv);
    const uint16_t m2 = Mul(c, sv), d = Minus(Inv(sz), m2);
    x1 = a ^ k[0];
    x2 = Psub(b, k[1]);
    x3 = c ^ k[2];
    x4 = Psub(d, k[3]);
  }
  x[0] = x1;
  x[1] = x2;
  x[2] = x3;
  x[3] = x4;
}

}  // namespace cipher_detail

using namespace cipher_detail;

void PayloadEncipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength) {
  Subkeys keys;
  uint8_t iv[8];
  BuildSubkeys(pKey, nKeyLength, keys, iv);
  uint16_t chain[4];
  LoadBlock(iv, chain);
  const int32_t n = nLength & ~7;
  for (int32_t off = 0; off < n; off += 8) {
    uint16_t x[4];
    LoadBlock(pData + off, x);
    for (int i = 0; i < 4; ++i) x[i] ^= chain[i];
    EncipherBlock(x, keys);
    StoreBlock(pData + off, x);
    std::memcpy(chain, x, sizeof chain);
  }
  SecureWipe(&keys, sizeof keys);
  SecureWipe(iv, sizeof iv);
  SecureWipe(chain, sizeof chain);
}

void PayloadDecipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength) {
  Subkeys keys;
  uint8_t iv[8];
  BuildSubkeys(pKey, nKeyLength, keys, iv);
  uint16_t chain[4];
  LoadBlock(iv, chain);
  const int32_t n = nLength & ~7;
  for (int32_t off = 0; off < n; off += 8) {
    uint16_t cipherText[4], x[4];
    LoadBlock(pData + off, cipherText);
    std::memcpy(x, cipherText, sizeof x);
    DecipherBlock(x, keys);
    for (int i = 0; i < 4; ++i) x[i] ^= chain[i];
    StoreBlock(pData + off, x);
    std::memcpy(chain, cipherText, sizeof chain);
  }
  SecureWipe(&keys, sizeof keys);
  SecureWipe(iv, sizeof iv);
  SecureWipe(chain, sizeof chain);
}

}  // namespace veltroy
