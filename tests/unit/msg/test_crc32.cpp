#include <gtest/gtest.h>
#include <zlib.h>

#include "codec_test_data.h"
#include "msg/crc32.h"

namespace veltroy {
namespace {

uint32_t ZlibCrc(uint32_t crc, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

// Every length around the 16- and 64-byte folding steps, at every alignment
// within a vector, from a zero and from a running CRC.
TEST(Crc32, MatchesZlibForAllSmallLengthsAndAlignments) {
  const auto data = testdata::Random(600, 9);
  for (size_t off = 0; off < 16; ++off)
    for (size_t n = 0; n + off <= 520; ++n)
      for (uint32_t start : {0u, 0xDEADBEEFu}) {
        ASSERT_EQ(Crc32(start, data.data() + off, n), ZlibCrc(start, data.data() + off, n))
            << "offset " << off << " length " << n << " start " << start;
      }
}

TEST(Crc32, PiecesCombineLikeTheWhole) {
  const auto data = testdata::Text(1 << 20, 4);
  const uint32_t whole = ZlibCrc(0, data.data(), data.size());
  EXPECT_EQ(Crc32(0, data.data(), data.size()), whole);
  uint32_t crc = 0;
  size_t pos = 0;
  for (size_t piece = 1; pos < data.size(); piece = piece * 3 + 7) {
    const size_t n = std::min(piece % 70000, data.size() - pos);
    crc = Crc32(crc, data.data() + pos, n);
    pos += n;
  }
  EXPECT_EQ(crc, whole);
}

}  // namespace
}  // namespace veltroy
