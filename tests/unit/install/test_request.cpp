/*
 * Pins the layout of the frames and bodies sent to the server. The opening frame is compared at
 * fixed offsets, including the bytes that must stay zero, and its growth with the number of
 * product ids is checked up to the limit of its 16-bit length.
 */
#include <gtest/gtest.h>

#include "install/request.h"
#include "msg/wire.h"

using namespace veltroy;
using wire::GetU16;
using wire::GetU32;

TEST(OpeningFrame, TwoProductIdsByteForByte) {
  LocalStamp t{2026, 12, 18, 9, 5, 7};
  std::vector<uint8_t> f = BuildOpeningFrame({5356, 7}, t);
  // 195 fixed bytes plus 10 for each id. The value at 84 counts the bytes after itself: 215 - 88 =
  // 127. The time 9:05:07 is packed as 90507.
  ASSERT_EQ(f.size(), 215u);
  const uint8_t* p = f.data();
  struct Field {
    size_t off;
    int width;
    uint32_t value;
  } fields[] = {
      {0, 4, 0},   {4, 2, 1},      {6, 2, 0},          {8, 2, 215},       {10, 2, 205},   {12, 1, 1},
      {13, 1, 1},  {14, 4, 1},     {18, 2, 5120},      {20, 4, 1000},     {24, 4, 51000}, {28, 4, 0},
      {32, 4, 0},  {84, 4, 127},   {88, 4, 90507},     {92, 4, 20261218}, {155, 4, 8888}, {172, 1, 2},
      {187, 4, 2}, {191, 4, 5356}, {195, 4, 99999999}, {199, 2, 0},       {201, 4, 7},    {205, 4, 99999999},
      {209, 2, 0}, {211, 4, 4},
  };
  // Marks the bytes the table covers, so that a stray write anywhere else is reported with its
  // offset.
  std::vector<bool> named(f.size(), false);
  for (const auto& fd : fields) {
    uint32_t v = fd.width == 4 ? GetU32(p + fd.off) : fd.width == 2 ? GetU16(p + fd.off) : p[fd.off];
    EXPECT_EQ(v, fd.value) << "offset " << fd.off;
    for (int i = 0; i < fd.width; ++i) named[fd.off + i] = true;
  }
  for (size_t i = 0; i < f.size(); ++i) {
    if (!named[i]) {
      EXPECT_EQ(p[i], 0) << "offset " << i;
    }
  }
}

TEST(OpeningFrame, OneIdIs205BytesAndTooManyIdsGiveNothing) {
  auto f = BuildOpeningFrame({5356}, LocalStamp{});
  ASSERT_EQ(f.size(), 205u);
  EXPECT_EQ(GetU32(f.data() + 84), 117u);
  EXPECT_EQ(GetU32(f.data() + 201), 4u);
  // 6535 ids would need 195 + 65350 = 65545 bytes, too many for a 16-bit length, and give an empty
  // frame. 6534 ids fill it to exactly 65535.
  EXPECT_TRUE(BuildOpeningFrame(std::vector<uint32_t>(6535, 1), LocalStamp{}).empty());
  EXPECT_EQ(BuildOpeningFrame(std::vector<uint32_t>(6534, 1), LocalStamp{}).size(), 65535u);
}

TEST(Requests, ListAndFileBodies) {
  auto l = BuildListRequest();
  EXPECT_EQ(GetU32(l.data()), 1u);
  EXPECT_EQ(GetU32(l.data() + 4), 12u);
  EXPECT_EQ(GetU32(l.data() + 8), 0u);
  auto r = BuildFileRequest(0x11223344, 7);
  EXPECT_EQ(GetU32(r.data()), 2u);
  EXPECT_EQ(GetU32(r.data() + 4), 16u);
  EXPECT_EQ(GetU32(r.data() + 8), 0x11223344u);
  EXPECT_EQ(GetU32(r.data() + 12), 7u);
}
