/*
 * Feeds hand-built list and file replies to the parsers and checks what they accept and where they
 * read each field. A reply is taken when its length equals what its own counts or data size call
 * for, and refused otherwise. The flag rule for choosing files and the server error texts are
 * checked as plain tables.
 */
#include <gtest/gtest.h>

#include "install/reply.h"
#include "msg/wire.h"

using namespace veltroy;

namespace {
// The five counts stand at offsets 16 to 32 and everything else stays zero. extra changes the
// length but not the counts; the sum is done in long so that -1 can shorten the body.
std::vector<uint8_t> ListBody(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, long extra = 0) {
  std::vector<uint8_t> body(static_cast<size_t>(static_cast<long>(ListReplySize(a, b, c, d, e)) + extra), 0);
  wire::PutU32(body.data(), 1);
  uint32_t counts[5] = {a, b, c, d, e};
  for (int i = 0; i < 5; ++i) wire::PutU32(body.data() + 16 + 4 * i, counts[i]);
  return body;
}
}  // namespace

TEST(ListReply, LengthMustMatchTheCountsExactly) {
  // 298 header bytes, two file records of 815 and one directory record of 517 make 2445; the other
  // 1055 are one record each of the first two kinds.
  EXPECT_EQ(ListReplySize(1, 1, 2, 1, 0), 3500u);
  for (long delta : {-1L, 0L, 1L}) {
    auto body = ListBody(1, 1, 2, 1, 0, delta);
    EXPECT_EQ(ParseListReply(body.data(), body.size()).has_value(), delta == 0) << delta;
  }
  // Counts whose sizes would overflow 32 bits do not wrap around.
  auto body = ListBody(0, 0, 0, 0, 0);
  // Offset 24 is the file count. That many 815-byte records need about 3.5 trillion bytes, against
  // a body of 298.
  wire::PutU32(body.data() + 24, 0xFFFFFFFFu);
  EXPECT_FALSE(ParseListReply(body.data(), body.size()));
  EXPECT_FALSE(ParseListReply(body.data(), 297));
}

TEST(ListReply, RecordFieldsAreReadFromTheirOffsets) {
  auto body = ListBody(0, 0, 1, 1, 0);
  // The first two counts are zero, so the file record follows the header directly.
  uint8_t* f = body.data() + 298;
  wire::PutU32(f, 5356);
  wire::PutU32(f + 4, 11);
  wire::PutU32(f + 8, 22);
  // The text is copied without a NUL; the zero fill of the body ends it.
  std::memcpy(f + 12, "$ROOT$\\bin\\", 11);
  std::memcpy(f + 269, "a.dll", 5);
  wire::PutU32(f + 530, 5);
  wire::PutU32(f + 535, 77);
  wire::PutU32(f + 539, 1000);
  f[543] = 0xAB;
  uint8_t* d = f + 815;
  wire::PutU32(d, 13);
  std::memset(d + 4, 'z', 513);  // no NUL: the text runs to the end of the record
  auto r = ParseListReply(body.data(), body.size());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->files.size(), 1u);
  const FileRecord& fr = r->files[0];
  EXPECT_EQ(fr.productId, 5356u);
  EXPECT_EQ(fr.fileId1, 11u);
  EXPECT_EQ(fr.fileId2, 22u);
  EXPECT_EQ(fr.dir, "$ROOT$\\bin\\");
  EXPECT_EQ(fr.name, "a.dll");
  EXPECT_EQ(fr.flags, 5u);
  EXPECT_EQ(fr.listValue, 77u);
  EXPECT_EQ(fr.transferSize, 1000u);
  EXPECT_EQ(fr.listBytes[0], 0xAB);
  ASSERT_EQ(r->dirs.size(), 1u);
  EXPECT_EQ(r->dirs[0].groupId, 13u);
  EXPECT_EQ(r->dirs[0].dir, std::string(513, 'z'));
}

// Flag 1 takes a file for release and flag 2 for test. 0 means both, but 8 alone means neither, so
// it is not enough to look for missing low bits: 9 is taken for release through its 1.
TEST(ListReply, FlagsTable) {
  struct Case {
    uint32_t flags;
    bool release, test;
  } cases[] = {{0, true, true}, {1, true, false},  {2, false, true},
               {3, true, true}, {8, false, false}, {9, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsFileTaken(c.flags, false), c.release) << c.flags;
    EXPECT_EQ(IsFileTaken(c.flags, true), c.test) << c.flags;
  }
}

TEST(FileReply, LengthIsHeaderPlusDataSize) {
  std::vector<uint8_t> body(25 + 3, 0);
  wire::PutU32(body.data(), 2);
  body[16] = 3;
  wire::PutU32(body.data() + 17, 9);
  wire::PutU32(body.data() + 21, 3);
  auto v = ParseFileReply(body.data(), body.size());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->nMethod, 3);
  EXPECT_EQ(v->nContentSize, 9u);
  // pData points into the body and is no copy, so the body must outlive the parsed view.
  EXPECT_EQ(v->pData, body.data() + 25);
  EXPECT_FALSE(ParseFileReply(body.data(), body.size() - 1));
  EXPECT_FALSE(ParseFileReply(body.data(), 24));
  // Added to the 25 header bytes in 32 bits this would wrap to 24, which is less than the 28 bytes
  // present.
  wire::PutU32(body.data() + 21, 0xFFFFFFFFu);
  EXPECT_FALSE(ParseFileReply(body.data(), body.size()));
}

TEST(ServerError, Texts) {
  EXPECT_EQ(ServerErrorText(102), "错误：升级文件未找到，请重新升级");
  EXPECT_EQ(ServerErrorText(10), "错误：申请的信息流无法被服务端识别，您可能需要升级您的软件");
  EXPECT_EQ(ServerErrorText(-1), "错误：通信时发生了未知的错误");
}
