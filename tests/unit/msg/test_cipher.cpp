/*
 * Checks the payload cipher against a plain second implementation in namespace ref, against one
 * pinned hex answer, and by properties such as round trips, chaining and an unchanged tail. The
 * Encipher and Decipher helpers work on a by-value copy, so a test keeps its input for comparison.
 * Stream tests feed a buffer in pieces, in order because the stream carries the chain between
 * calls, and expect the bytes of the whole-buffer call. The library gets its tables as an argument
 * while ref reads the mutable ref::g_tables, so a test with other tables must switch both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec_test_data.h"
#include "msg/cipher.h"
#include "msg/cipher_detail.h"
#include "msg/cipher_simd.h"
#include "msg/md5.h"

namespace veltroy {
namespace {

using Bytes = std::vector<uint8_t>;
namespace cd = cipher_detail;

const Bytes kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The default tables: the known answers below pin today's output.
const CCipherTables kTables(DefaultCipherTables());

Bytes Encipher(Bytes b, const Bytes& key = kKey, const CCipherTables& t = kTables) {
  PayloadEncipher(b.data(), static_cast<int32_t>(b.size()), key.data(), static_cast<int32_t>(key.size()), t);
  return b;
}
Bytes Decipher(Bytes b, const Bytes& key = kKey, const CCipherTables& t = kTables) {
  PayloadDecipher(b.data(), static_cast<int32_t>(b.size()), key.data(), static_cast<int32_t>(key.size()), t);
  return b;
}

// A plain, branchy transcription of the cipher to check the fast one
// against: multiplication through 64-bit arithmetic, the schedule word by
// word, the round exactly as the algorithm states it.
namespace ref {

// Operand 0 stands for 65536 and a product of 65536 is stored as 0. The modulus is prime, so the
// remainder itself is never 0. The factors are 64 bits wide because 65536 * 65536 is 2^32, which
// would wrap to 0 in 32 bits instead of giving 1.
uint16_t Mul(uint16_t x, uint16_t y) {
  const uint64_t a = x ? x : 65536, b = y ? y : 65536;
  const uint64_t r = a * b % 65537;
  return static_cast<uint16_t>(r == 65536 ? 0 : r);
}
// The low bit of k picks the operation. With odd k the step undoes itself: Padd(5, 3) is 3 - 5 =
// 65534 in 16 bits, and Padd(65534, 3) gives 5 again. With even k it is a sum, undone by
// subtracting k.
uint16_t Padd(uint16_t x, uint16_t k) { return static_cast<uint16_t>((k & 1) ? k - x : x + k); }
// The tables the transcription works with (the default ones unless a test
// says otherwise).
CipherTables g_tables = DefaultCipherTables();
// Searches the current g_tables, so the inverse follows a table switch with nothing to rebuild. A
// permutation has exactly one match; the final return is reached only if subst is not one.
uint8_t InvByte(uint8_t v) {
  for (int x = 0; x < 256; ++x)
    if (g_tables.subst[x] == v) return static_cast<uint8_t>(x);
  return 0;
}
uint16_t Sub(uint16_t x) { return static_cast<uint16_t>(g_tables.subst[x >> 8] << 8 | g_tables.subst[x & 0xFF]); }
uint16_t Inv(uint16_t x) { return static_cast<uint16_t>(InvByte(x >> 8) << 8 | InvByte(x & 0xFF)); }

// The key enters only through its MD5, so its length is free. The 16 digest bytes serve twice: the
// first 8 are the initial chain, and all 16, read as little-endian words, start the schedule as
// w[0] to w[7].
void Schedule(const Bytes& key, uint16_t sk[6][9], uint8_t iv[8]) {
  const auto& o = g_tables.offsets;
  const auto& t = g_tables.subst;
  uint8_t d[16];
  Md5Digest(key.data(), key.size(), d);
  std::memcpy(iv, d, 8);
  uint16_t w[54];
  for (int j = 0; j < 8; ++j) w[j] = static_cast<uint16_t>(d[2 * j] | d[2 * j + 1] << 8);
  // The words continue as the previous eight, taken as 128 bits, rotated left by 25. The three
  // cases handle the wrap at the group's end: w[8] takes w[1] and w[2], w[14] takes w[7] and w[0],
  // w[15] takes w[0] and w[1].
  for (int j = 8; j < 54; ++j) {
    if (j % 8 <= 5)
      w[j] = static_cast<uint16_t>(w[j - 7] << 9 ^ w[j - 6] >> 7);
    else if (j % 8 == 6)
      w[j] = static_cast<uint16_t>(w[j - 7] << 9 ^ w[j - 14] >> 7);
    else
      w[j] = static_cast<uint16_t>(w[j - 15] << 9 ^ w[j - 14] >> 7);
  }
  // 54 words fill nine columns of six. Columns 0 to 7 serve the rounds; column 8 serves the output
  // transform, where Block reads only rows 0 to 3.
  for (int c = 0; c < 9; ++c)
    for (int i = 0; i < 6; ++i) {
      // Positions depend on column and row and wrap at the table size. With the default offsets, c
      // = 1 and i = 2 give pH = 59 + 37 + 10 = 106 and pL = (196 + 59 + 14) % 256 = 13.
      const int pH = (o[0] + o[1] * c + o[2] * i) % 256;
      const int pL = (o[3] + o[4] * c + o[5] * i) % 256;
      const int offset = t[t[pH]] << 8 | t[t[pL]];
      sk[i][c] = static_cast<uint16_t>(w[6 * c + i] + offset);
    }
}

void Block(uint16_t X[4], uint16_t sk[6][9]) {
  for (int r = 0; r < 8; ++r) {
    const uint16_t K0 = sk[0][r], K1 = sk[1][r], K2 = sk[2][r], K3 = sk[3][r], K4 = sk[4][r], K5 = sk[5][r];
    uint16_t a = X[0] ^ K0, b = Padd(X[1], K1), c = X[2] ^ K2, d = Padd(X[3], K3);
    uint16_t m1 = Mul(a, K4), su = Sub(uint16_t(a + K4)), v = Padd(m1, b), sv = Inv(v), sw = Sub(uint16_t(b + m1));
    uint16_t m2 = Mul(c, sv), sy = Sub(uint16_t(c + sv)), sz = Sub(uint16_t(m2 + d));
    uint16_t m3 = Mul(sz, K5), q = Padd(m3, sy), e = m3 ^ sy, f = K5 ^ sz, sq = Inv(q);
    uint16_t m4 = Mul(sw, sq), g = sw ^ sq, h = su ^ m4;
    // P and Q can be recovered from the round's output, as X[0] + X[2] and X[1] + X[3], so
    // deciphering can compute m5 and m6 again and xor them away. This needs X[2] and X[3] to
    // subtract the new X[0] and X[1], hence the order below.
    uint16_t P = uint16_t(e + h), Q = uint16_t(f + g), m5 = Mul(P, Q), m6 = Mul(m5, P);
    X[0] = h ^ m5;
    X[1] = g ^ m6;
    X[2] = uint16_t(P - X[0]);
    X[3] = uint16_t(Q - X[1]);
  }
  X[0] ^= sk[0][8];
  X[1] = Padd(X[1], sk[1][8]);
  X[2] ^= sk[2][8];
  X[3] = Padd(X[3], sk[3][8]);
}

// Cipher block chaining: the chain is xored into the plaintext before Block, and the resulting
// ciphertext becomes the next chain. Only whole blocks are taken; of 17 bytes, byte 16 stays as it
// was.
Bytes Encipher(Bytes buf, const Bytes& key) {
  uint16_t sk[6][9];
  uint8_t chain[8];
  Schedule(key, sk, chain);
  for (size_t off = 0; off + 8 <= buf.size(); off += 8) {
    uint8_t* p = &buf[off];
    for (int i = 0; i < 8; ++i) p[i] ^= chain[i];
    uint16_t X[4];
    for (int i = 0; i < 4; ++i) X[i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
    Block(X, sk);
    for (int i = 0; i < 4; ++i) {
      p[2 * i] = static_cast<uint8_t>(X[i]);
      p[2 * i + 1] = static_cast<uint8_t>(X[i] >> 8);
    }
    std::memcpy(chain, p, 8);
  }
  return buf;
}

}  // namespace ref

TEST(CipherMul, ZeroStandsFor65536) {
  EXPECT_EQ(cd::CipherMul(0, 0), 1);
  EXPECT_EQ(cd::CipherMul(0, 1), 0);
  EXPECT_EQ(cd::CipherMul(2, 32769), 1);
  EXPECT_EQ(cd::CipherMul(1, 0), 0);
  EXPECT_EQ(cd::CipherMul(65535, 65535), 4);
}

TEST(CipherMul, MatchesModularArithmetic) {
  const uint16_t ys[] = {0, 1, 2, 3, 255, 256, 32768, 32769, 65534, 65535, 12345, 54321};
  for (uint32_t x = 0; x < 65536; ++x)
    for (uint16_t y : ys) ASSERT_EQ(cd::CipherMul(uint16_t(x), y), ref::Mul(uint16_t(x), y)) << x << " * " << y;
}

TEST(SubstTable, InverseInverts) {
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(cd::SubstTableInv[cd::SubstTable[x]], x);
    EXPECT_EQ(cd::SubstTable[cd::SubstTableInv[x]], x);
    EXPECT_NE(cd::SubstTable[x], x);
  }
}

TEST(PayloadCipher, RoundTrips) {
  for (size_t n : {0, 7, 8, 9, 16, 1000}) {
    const Bytes plain = testdata::Random(n, static_cast<uint32_t>(n));
    const Bytes enc = Encipher(plain);
    // Below 8 bytes there is no whole block, so the output equals the input and this check would
    // fail.
    if (n >= 8) {
      EXPECT_NE(enc, plain) << n;
    }
    EXPECT_EQ(Decipher(enc), plain) << n;
  }
}

TEST(PayloadCipher, StreamsInPiecesMatchWhole) {
  const uint8_t key[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<uint8_t> plain = testdata::Random(4099, 3);
  std::vector<uint8_t> whole = plain;
  PayloadEncipher(whole.data(), static_cast<int32_t>(whole.size()), key, 16, kTables);
  std::vector<uint8_t> cipherText = whole;
  PayloadDecipher(whole.data(), static_cast<int32_t>(whole.size()), key, 16, kTables);
  ASSERT_EQ(whole, plain);
  // Block-aligned pieces of every size around the eight-lane batch.
  for (size_t piece : {8u, 16u, 56u, 64u, 72u, 4096u}) {
    std::vector<uint8_t> v = cipherText;
    CDecipherStream stream(key, 16, kTables);
    // 4099 rounds down to 4096. The last 3 bytes are never passed to Blocks, yet the full
    // comparisons hold because the whole-buffer calls leave such a tail unchanged too.
    const size_t blocks = v.size() & ~size_t{7};
    for (size_t off = 0; off < blocks; off += piece) stream.Blocks(v.data() + off, std::min(piece, blocks - off));
    EXPECT_EQ(v, plain) << piece;
    std::vector<uint8_t> e = plain;
    CEncipherStream enc(key, 16, kTables);
    for (size_t off = 0; off < blocks; off += piece) enc.Blocks(e.data() + off, std::min(piece, blocks - off));
    EXPECT_EQ(e, cipherText) << piece;
  }
}

// A piece large enough is split among the work pool: the result must be the
// serial one for every length mod 8, every split point (piece sizes on both
// sides of the splitting threshold) and a chain carried in from earlier
// pieces.
TEST(PayloadCipher, SplitDecipheringMatchesSerial) {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  constexpr size_t kSplit = 2 * CDecipherStream::kBlocksPerPart * 8;  // smallest piece that is split
  for (size_t n : {kSplit - 8, kSplit, kSplit + 8, size_t{65536}, size_t{65536 * 3 + 40}, size_t{1} << 20}) {
    for (size_t tail = 0; tail < 8; ++tail) {
      const size_t len = n + tail;
      const Bytes plain = testdata::Random(len, static_cast<uint32_t>(len));
      Bytes cipherText = plain;
      PayloadEncipher(cipherText.data(), static_cast<int32_t>(len), key, 16, kTables);
      // Serial: 8-byte pieces are never split.
      Bytes serial = cipherText;
      {
        CDecipherStream stream(key, 16, kTables);
        for (size_t off = 0; off + 8 <= len; off += 8) stream.Blocks(serial.data() + off, 8);
      }
      ASSERT_EQ(serial, plain) << len;
      // Whole, split among the pool.
      EXPECT_EQ(Decipher(cipherText, Bytes(key, key + 16)), plain) << len;
      // A small piece first, then the rest (the chain carried into the split
      // piece), then what is left.
      Bytes pieces = cipherText;
      CDecipherStream stream(key, 16, kTables);
      const size_t blocks = len & ~size_t{7};
      // The remainder is halved and rounded down to whole blocks. For len 65536, first is 24,
      // second is 65512 / 2 = 32756 cut to 32752, and 32760 bytes are left for the third call.
      const size_t first = std::min<size_t>(24, blocks), second = (blocks - first) / 2 & ~size_t{7};
      stream.Blocks(pieces.data(), first);
      stream.Blocks(pieces.data() + first, second);
      stream.Blocks(pieces.data() + first + second, blocks - first - second);
      EXPECT_EQ(pieces, plain) << len;
    }
  }
}

TEST(PayloadCipher, TailStaysClear) {
  const Bytes seven = testdata::Random(7);
  EXPECT_EQ(Encipher(seven), seven);
  EXPECT_EQ(Decipher(seven), seven);

  const Bytes plain = testdata::Random(17);
  for (const Bytes& out : {Encipher(plain), Decipher(plain)}) {
    EXPECT_EQ(out[16], plain[16]);
    for (int block = 0; block < 2; ++block)
      EXPECT_FALSE(std::equal(out.begin() + 8 * block, out.begin() + 8 * block + 8, plain.begin() + 8 * block));
  }
}

TEST(PayloadCipher, ChainsBlocksAndIsDeterministic) {
  // Two equal plaintext blocks: without chaining their ciphertext blocks would be equal as well.
  const Bytes plain(16, 0x41);
  const Bytes enc = Encipher(plain);
  EXPECT_FALSE(std::equal(enc.begin(), enc.begin() + 8, enc.begin() + 8));
  EXPECT_EQ(Encipher(plain), enc);
}

TEST(PayloadCipher, KeyOrFirstByteChangesEveryBlock) {
  const Bytes plain = testdata::Random(256, 3);
  const Bytes enc = Encipher(plain);
  Bytes otherKey = kKey;
  otherKey[15] ^= 1;
  // With the same key, a changed first block gives a changed ciphertext block, which as the chain
  // changes the input of the next, and so on to the last of the 32 blocks.
  Bytes otherFirst = plain;
  otherFirst[0] ^= 1;
  for (const Bytes& other : {Encipher(plain, otherKey), Encipher(otherFirst)})
    for (size_t off = 0; off < plain.size(); off += 8)
      EXPECT_FALSE(std::equal(enc.begin() + off, enc.begin() + off + 8, other.begin() + off)) << off;
}

TEST(PayloadCipher, MatchesPlainTranscription) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const Bytes key = testdata::Random(1 + seed % 24, seed + 100);
    const Bytes plain = testdata::Random(8 * seed + seed % 8, seed);
    EXPECT_EQ(Encipher(plain, key), ref::Encipher(plain, key)) << seed;
  }
}

// Both ends of a connection must agree on every constant: a change to the
// tables, the schedule or the round shows here.
TEST(PayloadCipher, KnownAnswer) {
  Bytes plain(24);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  const Bytes enc = Encipher(plain);
  std::string hex;
  char buf[3];
  for (uint8_t b : enc) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  EXPECT_EQ(hex, "429061dbb3897285183d83a0152475f1a82d4035445b5367");
}

// Tables of another build: a reversed permutation and other positions.
CipherTables OtherTables() {
  CipherTables t = DefaultCipherTables();
  // 255 - v maps distinct values to distinct values, so the result is still a permutation, as the
  // inverse lookup needs.
  for (int x = 0; x < 256; ++x) t.subst[x] = static_cast<uint8_t>(255 - DefaultCipherTables().subst[x]);
  t.offsets = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0B};
  return t;
}

TEST(PayloadCipher, OtherTablesGiveOtherOutputAndStillRoundTrip) {
  const CipherTables other = OtherTables();
  ASSERT_TRUE(CheckCipherTables(other));
  const CCipherTables tables(other);
  const Bytes plain = testdata::Random(1000, 5);
  const Bytes enc = Encipher(plain, kKey, tables);
  EXPECT_NE(enc, Encipher(plain));
  EXPECT_EQ(Decipher(enc, kKey, tables), plain);
  // MatchesPlainTranscription expects the defaults in this global. The check in between is an
  // EXPECT, which does not return on failure, so the restore below still runs.
  ref::g_tables = other;
  EXPECT_EQ(enc, ref::Encipher(plain, kKey));
  ref::g_tables = DefaultCipherTables();
}

#if VELTROY_CIPHER_AVX2
// The wide kernel against the portable one, block by block: random blocks
// (a zero operand of the multiplication turns up by the thousand) and
// blocks whose first multiplication has a zero operand for sure, with both
// sets of tables; only whole groups are taken, the chain follows them.
TEST(PayloadCipher, WideKernelMatchesPortable) {
  if (!cd::DecipherAvx2Available()) GTEST_SKIP() << "no AVX2 here";
  for (const CipherTables& settings : {DefaultCipherTables(), OtherTables()}) {
    const CCipherTables tables(settings);
    cd::Subkeys keys;
    uint8_t iv[8];
    cd::BuildSubkeys(kKey.data(), static_cast<int32_t>(kKey.size()), tables, keys, iv);
    constexpr size_t kBlocks = 65536 + 37;
    Bytes data = testdata::Random(8 * kBlocks, 77);
    // A step of 5 shares no factor with 8, so across the buffer the prepared blocks fall on all
    // positions modulo 8.
    for (size_t b = 0; b < kBlocks; b += 5) {
      // Words 0 and 2 the output transform's xor makes 0: the last round
      // starts from P = 0.
      uint8_t* p = &data[8 * b];
      for (int i : {0, 2}) {
        p[2 * i] = static_cast<uint8_t>(keys.k[8][i]);
        p[2 * i + 1] = static_cast<uint8_t>(keys.k[8][i] >> 8);
      }
    }
    Bytes expect = data;
    uint16_t chain[4], expectChain[4];
    for (int i = 0; i < 4; ++i) chain[i] = expectChain[i] = static_cast<uint16_t>(iv[2 * i] | iv[2 * i + 1] << 8);
    const size_t nDone = cd::DecipherAvx2(data.data(), kBlocks, keys, tables, chain);
    // Fewer than 64 blocks may be left over; without this bound a kernel that did nothing would
    // pass.
    ASSERT_GT(nDone, kBlocks - 64);
    ASSERT_LE(nDone, kBlocks);
    for (size_t b = 0; b < nDone; ++b) {
      uint8_t* p = &expect[8 * b];
      uint16_t x[4], c[4];
      // The ciphertext is kept in c because DecipherBlock works on x in place and the next block's
      // xor needs it.
      for (int i = 0; i < 4; ++i) c[i] = x[i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
      cd::DecipherBlock(x, keys, tables);
      for (int i = 0; i < 4; ++i) {
        x[i] ^= expectChain[i];
        p[2 * i] = static_cast<uint8_t>(x[i]);
        p[2 * i + 1] = static_cast<uint8_t>(x[i] >> 8);
      }
      std::memcpy(expectChain, c, sizeof c);
    }
    // Compares the blocks past nDone too: expect still holds ciphertext there, so the kernel must
    // not have touched them.
    EXPECT_TRUE(data == expect);
    EXPECT_EQ(std::memcmp(chain, expectChain, sizeof chain), 0);
  }
}
#endif

TEST(CipherSettings, TextFormsRoundTripAndBadTextIsRefused) {
  const CipherTables& def = DefaultCipherTables();
  std::array<uint8_t, 256> subst{};
  std::array<uint8_t, 6> offsets{};
  std::string why;
  ASSERT_TRUE(ParseCipherSubst(FormatCipherSubst(def.subst), subst, &why)) << why;
  EXPECT_EQ(subst, def.subst);
  EXPECT_EQ(FormatCipherOffsets(def.offsets), "3B,25,05,C4,3B,07");
  ASSERT_TRUE(ParseCipherOffsets("3b, 0x25,05,C4,3B,7", offsets, &why)) << why;
  EXPECT_EQ(offsets, def.offsets);

  std::string repeated = FormatCipherSubst(def.subst);
  // Still 512 valid hex digits, so only the permutation check can refuse it.
  repeated.replace(2, 2, repeated.substr(0, 2));  // entry 1 = entry 0
  // Each row has one fault, and pszWhy is a fragment the message must contain. Table entries count
  // from 0, offsets from 1: 100 is hex for 256, too wide for a byte, at item 6.
  const struct {
    const char* pszName;
    std::string strSubst;
    const char* pszOffsets;
    const char* pszWhy;
  } cases[] = {
      {"not a permutation", repeated, "1,2,3,4,5,6", "not a permutation"},
      {"511 digits", FormatCipherSubst(def.subst).substr(1), "1,2,3,4,5,6", "512 hex digits"},
      {"bad digit", "G" + FormatCipherSubst(def.subst).substr(1), "1,2,3,4,5,6", "entry 0"},
      {"five offsets", FormatCipherSubst(def.subst), "1,2,3,4,5", "six hex bytes"},
      {"seven offsets", FormatCipherSubst(def.subst), "1,2,3,4,5,6,7", "six hex bytes"},
      {"offset too wide", FormatCipherSubst(def.subst), "1,2,3,4,5,100", "item 6"},
      {"empty offset", FormatCipherSubst(def.subst), "1,,3,4,5,6", "item 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    // A message left from the previous case could otherwise satisfy the search below.
    why.clear();
    const bool ok = ParseCipherSubst(c.strSubst, subst, &why) && ParseCipherOffsets(c.pszOffsets, offsets, &why);
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find(c.pszWhy), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace veltroy
