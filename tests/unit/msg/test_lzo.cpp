#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <string>
#include <vector>

#include "codec_test_data.h"
#include "msg/lzo.h"

namespace veltroy {
namespace {

using Bytes = std::vector<uint8_t>;

// An LZO payload: the given length prefix, then liblzo2's own LZO1X-1 stream
// of data.
Bytes Payload(const Bytes& data, uint32_t prefix) {
  static const bool ready = lzo_init() == LZO_E_OK;
  EXPECT_TRUE(ready);
  Bytes out(4 + data.size() + data.size() / 16 + 64 + 3);
  std::vector<unsigned char> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = 0;
  EXPECT_EQ(lzo1x_1_compress(data.data(), data.size(), out.data() + 4, &n, work.data()), LZO_E_OK);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(prefix >> (8 * i));
  out.resize(4 + n);
  return out;
}

Bytes Payload(const Bytes& data) { return Payload(data, static_cast<uint32_t>(data.size())); }

struct Result {
  bool ok;
  int32_t produced;
  Bytes out;
};

Result Decompress(const Bytes& payload, int32_t capacity) {
  Bytes out(static_cast<size_t>(capacity));
  int32_t produced = -1;
  const bool ok = LzoDecompress(payload.data(), static_cast<int32_t>(payload.size()), out.data(), capacity, produced);
  out.resize(static_cast<size_t>(std::max(produced, 0)));
  return {ok, produced, out};
}

TEST(LzoDecompress, RoundTrips) {
  for (const Bytes& in : {testdata::Text(1), testdata::Text(1000), testdata::Text(300000), testdata::Random(70000)}) {
    const Bytes p = Payload(in);
    for (int32_t extra : {0, 100}) {
      const Result r = Decompress(p, static_cast<int32_t>(std::max(in.size(), p.size())) + extra);
      EXPECT_TRUE(r.ok) << in.size();
      EXPECT_EQ(r.produced, static_cast<int32_t>(in.size()));
      EXPECT_EQ(r.out, in);
    }
  }
}

TEST(LzoDecompress, RefusesShortInputsAndOversizeLengths) {
  const Bytes in = testdata::Text(1000);
  const Bytes p = Payload(in);
  for (size_t n : {0, 1, 4}) EXPECT_FALSE(Decompress(Bytes(p.begin(), p.begin() + n), 2000).ok) << n;
  // The input itself larger than the capacity.
  EXPECT_FALSE(Decompress(Payload(testdata::Random(500), 400), 400).ok);
  // The prefixed length larger than the capacity.
  EXPECT_FALSE(Decompress(p, 999).ok);
}

TEST(LzoDecompress, RejectsDamagedStreams) {
  const Bytes in = testdata::Text(5000);
  const Bytes p = Payload(in);
  Bytes trailing = p;
  trailing.push_back(0);
  Bytes garbage = p;
  for (size_t i = 4; i < garbage.size(); i += 3) garbage[i] ^= 0x5A;
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"truncated by one", Bytes(p.begin(), p.end() - 1)},
      {"truncated to half", Bytes(p.begin(), p.begin() + p.size() / 2)},
      {"prefix only and one byte", Bytes(p.begin(), p.begin() + 5)},
      {"trailing byte", trailing},
      {"garbage", garbage},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decompress(c.payload, 8000).ok) << c.name;
}

// produced is what the stream gave, whatever the prefix said.
TEST(LzoDecompress, PrefixMismatch) {
  const Bytes in999 = testdata::Text(999);
  Result r = Decompress(Payload(in999, 1000), 2000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.produced, 999);

  r = Decompress(Payload(testdata::Text(1000), 999), 2000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.produced, 1000);
}

// A stream longer than the capacity stops at the capacity and fails.
TEST(LzoDecompress, CapacityTooSmallForTheStream) {
  const Bytes in = testdata::Text(3000);
  const Result r = Decompress(Payload(in, 900), 900);
  EXPECT_FALSE(r.ok);
  EXPECT_LE(r.produced, 900);
  EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), in.begin()));
}

}  // namespace
}  // namespace veltroy
