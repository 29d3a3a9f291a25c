#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_test_data.h"
#include "lzo_vectors.h"
#include "msg/lzo.h"

namespace veltroy {
namespace {

using Bytes = std::vector<uint8_t>;

// An LZO payload of data by our own encoder, with the given length prefix.
Bytes Payload(const Bytes& data, uint32_t prefix) {
  Bytes out(LzoCompressBound(data.size()));
  out.resize(LzoCompress(data.data(), data.size(), out.data(), out.size()));
  EXPECT_GT(out.size(), 4u);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(prefix >> (8 * i));
  return out;
}

Bytes Payload(const Bytes& data) { return Payload(data, static_cast<uint32_t>(data.size())); }

// A payload around a bare stream (the checked-in vectors).
Bytes WithPrefix(const uint8_t* p, size_t n, uint32_t prefix) {
  Bytes out(4 + n);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(prefix >> (8 * i));
  std::copy(p, p + n, out.begin() + 4);
  return out;
}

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

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Inputs that reach every instruction the encoder writes: short and long
// literal runs (the start form, the 1-3 literals in a match's state bits, runs
// whose length continues), near, middle and far matches (beyond 16 KiB) and
// lengths that continue over several bytes.
std::vector<std::pair<std::string, Bytes>> EncoderInputs() {
  const Bytes far = testdata::Random(20000, 9);
  return {
      {"empty", {}},
      {"one byte", {'x'}},
      {"three bytes", {'a', 'b', 'c'}},
      {"text 1000", testdata::Text(1000)},
      {"text 300000", testdata::Text(300000)},
      {"random 70000", testdata::Random(70000)},
      {"run of 100000", Bytes(100000, 'z')},
      {"random, then repeated 20000 back", Cat({far, far})},
      {"repeat 40000 back", Cat({testdata::Random(40000, 4), Bytes(3, 'q'), testdata::Random(40000, 4)})},
      {"literals between matches", Cat({Bytes(10, 'a'),
                                        {'1'},
                                        Bytes(10, 'a'),
                                        {'2', '3'},
                                        Bytes(10, 'a'),
                                        testdata::Random(300, 5),
                                        Bytes(10, 'a'),
                                        testdata::Random(3, 6)})},
  };
}

TEST(LzoCompress, RoundTripsThroughTheDecoder) {
  for (const auto& [name, in] : EncoderInputs()) {
    const Bytes p = Payload(in);
    EXPECT_LE(p.size(), LzoCompressBound(in.size())) << name;
    for (int32_t extra : {0, 100}) {
      const Result r = Decompress(p, static_cast<int32_t>(std::max(in.size(), p.size())) + extra);
      EXPECT_TRUE(r.ok) << name;
      EXPECT_EQ(r.produced, static_cast<int32_t>(in.size())) << name;
      EXPECT_EQ(r.out, in) << name;
    }
  }
  // Repetitive data shrinks a lot; random data grows only by the bound.
  EXPECT_LT(Payload(testdata::Text(300000)).size(), 300000u / 2);
  EXPECT_LT(Payload(Bytes(100000, 'z')).size(), 1000u);
}

TEST(LzoCompress, RefusesASmallOutputArea) {
  const Bytes in = testdata::Text(1000);
  Bytes out(LzoCompressBound(in.size()) - 1);
  EXPECT_EQ(LzoCompress(in.data(), in.size(), out.data(), out.size()), 0u);
}

// Streams of the reference encoder, both its fast and its best mode (the best
// mode writes the short matches the fast one never does).
TEST(LzoDecompress, ReadsTheReferenceVectors) {
  Bytes mixed = testdata::Text(6000, 7);
  const Bytes r = testdata::Random(3000, 7);
  mixed.insert(mixed.end(), r.begin(), r.end());
  mixed.insert(mixed.end(), 700, 'A');
  const Bytes t = testdata::Text(2000, 7);
  mixed.insert(mixed.end(), t.begin(), t.end());
  const struct {
    const char* name;
    const uint8_t* stream;
    size_t n;
    Bytes plain;
  } cases[] = {
      {"text, fast", testdata::kLzoText1, sizeof testdata::kLzoText1, testdata::Text(20000, 3)},
      {"text, best", testdata::kLzoText999, sizeof testdata::kLzoText999, testdata::Text(20000, 3)},
      {"mixed, best", testdata::kLzoMixed999, sizeof testdata::kLzoMixed999, mixed},
  };
  for (const auto& c : cases) {
    const Bytes p = WithPrefix(c.stream, c.n, static_cast<uint32_t>(c.plain.size()));
    const Result res = Decompress(p, static_cast<int32_t>(c.plain.size()));
    EXPECT_TRUE(res.ok) << c.name;
    EXPECT_EQ(res.out, c.plain) << c.name;
    // Every truncation fails without reading past the end (ASan checks the
    // exact-size copy).
    for (size_t cut = 1; cut < c.n; cut += 1 + c.n / 97) {
      const Bytes shortened(p.begin(), p.end() - static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(Decompress(shortened, static_cast<int32_t>(c.plain.size())).ok) << c.name << " cut " << cut;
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
      // A match reaching back before the output's start.
      {"match before the start", {3, 0, 0, 0, 18, 'a', 0x40 | (7 << 2), 0, 17, 0, 0}},
      // A run length that continues to the end of the input.
      {"length without end", {200, 0, 0, 0, 0, 0, 0, 0}},
      // The end marker alone gives nothing, so a prefix of 1 fails.
      {"end marker only, prefix 1", {1, 0, 0, 0, 17, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(Decompress(c.payload, 8000).ok) << c.name;
  EXPECT_TRUE(Decompress({0, 0, 0, 0, 17, 0, 0}, 10).ok) << "empty stream";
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

// A stream longer than the capacity stops at the capacity and fails; what it
// produced so far is the data's beginning.
TEST(LzoDecompress, CapacityTooSmallForTheStream) {
  const Bytes in = testdata::Text(3000);
  const Result r = Decompress(Payload(in, 900), 900);
  EXPECT_FALSE(r.ok);
  EXPECT_LE(r.produced, 900);
  EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), in.begin()));
}

}  // namespace
}  // namespace veltroy
