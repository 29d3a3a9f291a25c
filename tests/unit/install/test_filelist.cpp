/*
 * Checks the file list from its plain form to encoded bytes and back. The plain list is a 41-byte
 * header and 277 bytes per entry; encoding adds a position offset to each byte and raises that
 * base to a fixed power modulo a constant, giving one 16-bit word per byte. Decoding undoes this
 * position by position, and ParseFileListPlain then reads the entries.
 */
#include <gtest/gtest.h>

#include <set>

#include "install/filelist.h"
#include "msg/md5.h"
#include "msg/wire.h"

using namespace veltroy;

TEST(FileListEncoding, ConstantsMakeEveryBaseInvertible) {
  // A base reaches 509, a byte of 255 plus an offset of 254; a modulus above that keeps different
  // bases from being equal modulo it.
  EXPECT_GT(kFileListM, 509);
  EXPECT_EQ(kFileListM % 2, 1);
  std::set<uint16_t> words;
  for (unsigned b = 0; b <= 509; ++b) {
    uint16_t w = ScrambleWord(b, kFileListE, kFileListM);
    EXPECT_LT(w, kFileListM);
    words.insert(w);
  }
  // Two bases sharing a word could not be told apart when decoding, so 510 bases need 510 words.
  EXPECT_EQ(words.size(), 510u);
}

TEST(FileListEncoding, PowerMatchesRepeatedMultiplication) {
  for (unsigned e : {1u, 2u, 3u, 17u, 255u}) {
    for (unsigned b : {0u, 1u, 2u, 254u, 509u}) {
      uint64_t want = 1;
      // Reducing at each step keeps the product far below 64 bits; 2^17 = 131072 comes out as
      // 131072 - 3 * 32769 = 32765.
      for (unsigned i = 0; i < e; ++i) want = want * b % 32769;
      EXPECT_EQ(ScrambleWord(b, static_cast<uint8_t>(e), 32769), want) << b << "^" << e;
    }
  }
}

// An empty input, exponent 0, modulus 1 and an even modulus each give an empty result.
TEST(FileListEncoding, GuardsLeaveNothing) {
  uint8_t plain[3] = {1, 2, 3};
  EXPECT_TRUE(ScrambleFileList(plain, 0, 17, 65521).empty());
  EXPECT_TRUE(ScrambleFileList(plain, 3, 0, 65521).empty());
  EXPECT_TRUE(ScrambleFileList(plain, 3, 17, 1).empty());
  EXPECT_TRUE(ScrambleFileList(plain, 3, 17, 65520).empty());
  auto identity = ScrambleFileList(plain, 3, 1, 65521);
  EXPECT_EQ(identity, (std::vector<uint16_t>{1, 3, 5}));  // b + i
}

TEST(FileList, OneEntryIs318PlainAnd636EncodedAndRoundTrips) {
  FileListEntry e;
  e.strName = "Tremark.exe";
  for (int i = 0; i < 16; ++i) e.listBytes[i] = static_cast<uint8_t>(0xA0 + i);
  e.nListValue = 0x01020304;
  auto plain = BuildFileListPlain({e});
  ASSERT_EQ(plain.size(), 318u);
  EXPECT_EQ(plain[0], 0);
  EXPECT_EQ(wire::GetU32(plain.data() + 1), 318u);
  EXPECT_EQ(wire::GetU32(plain.data() + 5), 1u);
  uint8_t digest[16];
  // The digest covers the entry bytes only, not the header that holds it.
  Md5Digest(plain.data() + 41, 277, digest);
  EXPECT_EQ(0, std::memcmp(digest, plain.data() + 9, 16));
  for (int i = 25; i < 41; ++i) EXPECT_EQ(plain[i], 0);
  // The value fills the entry's last four bytes: 41 + 273 = 314.
  EXPECT_EQ(wire::GetU32(plain.data() + 314), 0x01020304u);

  auto encoded = EncodeFileList(plain);
  ASSERT_EQ(encoded.size(), 636u);
  auto back = DecodeFileListBytes(encoded.data(), encoded.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  auto parsed = ParseFileListPlain(*back);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->bDigestMatches);
  EXPECT_TRUE(parsed->bLengthMatches);
  ASSERT_EQ(parsed->entries.size(), 1u);
  EXPECT_EQ(parsed->entries[0].strName, "Tremark.exe");
  EXPECT_EQ(parsed->entries[0].listBytes, e.listBytes);
}

TEST(FileList, LongNamesAreCutTo256AndEveryPositionDecodes) {
  std::vector<FileListEntry> entries(3);
  entries[0].strName = std::string(300, 'x');
  entries[1].strName = "\xB2\xE2\xCA\xD4.txt";  // GBK bytes are copied through
  auto plain = BuildFileListPlain(entries);
  ASSERT_EQ(plain.size(), 41u + 3 * 277);
  // The encoded temporary lives until the whole expression ends, so its pointer stays valid while
  // the decoder reads.
  auto parsed = ParseFileListPlain(*DecodeFileListBytes(EncodeFileList(plain).data(), plain.size() * 2));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries[0].strName, std::string(256, 'x'));
  EXPECT_EQ(parsed->entries[1].strName, entries[1].strName);
  EXPECT_EQ(parsed->entries[2].strName, "");
}

TEST(FileList, EncodedInOneBufferItIsTheWordsOfThePlainList) {
  // No entry, one, and enough for positions to wrap many times.
  for (size_t n : {size_t{0}, size_t{1}, size_t{40}}) {
    std::vector<FileListEntry> entries(n);
    for (size_t i = 0; i < n; ++i) {
      entries[i].strName = "file" + std::to_string(i * 7919) + ".dat";
      // From entry 16 on the byte wraps: 0xF0 + 16 is stored as 0x00.
      entries[i].listBytes.fill(static_cast<uint8_t>(0xF0 + i));
      entries[i].nListValue = static_cast<uint32_t>(i * 2654435761u);
    }
    const std::vector<uint8_t> plain = BuildFileListPlain(entries);
    const std::vector<uint16_t> words = ScrambleFileList(plain.data(), plain.size(), kFileListE, kFileListM);
    std::vector<uint8_t> expected(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) wire::PutU16(expected.data() + 2 * i, words[i]);
    EXPECT_EQ(BuildFileListEncoded(entries), expected) << n;
    EXPECT_EQ(EncodeFileList(plain), expected) << n;
  }
}

TEST(FileList, DecoderRefusesForeignWordsAndOddLengths) {
  std::vector<uint8_t> odd(3);
  EXPECT_FALSE(DecodeFileListBytes(odd.data(), odd.size()));
  // Position 0 allows bases 0..255 only: the word of base 300 has no byte.
  std::vector<uint8_t> bad(2);
  wire::PutU16(bad.data(), ScrambleWord(300, kFileListE, kFileListM));
  EXPECT_FALSE(DecodeFileListBytes(bad.data(), 2));
  // One byte short of the 41-byte header.
  std::vector<uint8_t> tooShort(40);
  EXPECT_FALSE(ParseFileListPlain(tooShort));
}
