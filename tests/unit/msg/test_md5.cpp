/*
 * Checks MD5 against known digests for the RFC 1321 messages, for lengths around the padding
 * boundaries and for a million bytes, and checks that alignment does not matter. The known answers
 * go through Md5Hex, which takes the one-call digest, repeats it with CMd5 in pieces of several
 * sizes and returns the hex text, so one expected string covers both interfaces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "msg/md5.h"

namespace veltroy {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    // The leading zero matters: byte 0x0c must print as "0c", or the text would be shorter than
    // the expected 32 digits.
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

// The one-call digest, checked against the streaming one fed in pieces of
// every small length (across the block boundaries).
std::string Md5Hex(const std::vector<uint8_t>& data) {
  uint8_t out[16];
  EXPECT_EQ(Md5Digest(data.data(), data.size(), out), out);
  const std::string strWhole = Hex(out, sizeof out);
  for (size_t nPiece : {1, 7, 63, 64, 65, 1000}) {
    // A new object for each piece size, as Final ends a digest. For empty data the loop makes no
    // Update call, so Final alone must give the digest of nothing.
    CMd5 md5;
    for (size_t i = 0; i < data.size(); i += nPiece) md5.Update(data.data() + i, std::min(nPiece, data.size() - i));
    md5.Final(out);
    EXPECT_EQ(strWhole, Hex(out, sizeof out)) << "pieces of " << nPiece;
  }
  return strWhole;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Md5, Rfc1321Suite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(Bytes(c.text)), c.digest) << '"' << c.text << '"';
}

// Lengths around the padding boundaries: the length field fits in the last
// block (55), just does not (56 to 63), and whole blocks with and without a
// tail.
TEST(Md5, PaddingBoundaries) {
  // Padding adds at least one byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while
  // 56 needs another. 119 and 120 repeat this one block later.
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},  {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},  {119, "e84905d4214f4d1ca56c2cdcc152b143"},
      {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"}, {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.length);
    // The factor 7 is odd, so the bytes repeat only after 256; within these lengths all differ,
    // and a misplaced byte changes the input.
    for (size_t i = 0; i < c.length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(Md5Hex(data), c.digest) << c.length << " bytes";
  }
}

// 1000000 is 15625 * 64, so the data ends on a block boundary and the padding takes a block of its
// own.
TEST(Md5, MillionAs) { EXPECT_EQ(Md5Hex(std::vector<uint8_t>(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21"); }

// The input need not be aligned.
TEST(Md5, UnalignedInput) {
  std::vector<uint8_t> buf(1 + 200);
  for (size_t i = 0; i < 200; ++i) buf[1 + i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> aligned(buf.begin() + 1, buf.end());
  uint8_t a[16], b[16];
  Md5Digest(buf.data() + 1, 200, a);
  Md5Digest(aligned.data(), aligned.size(), b);
  EXPECT_EQ(Hex(a, 16), Hex(b, 16));
}

}  // namespace
}  // namespace veltroy
