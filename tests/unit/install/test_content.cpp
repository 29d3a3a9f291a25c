/*
 * Checks DecodeContent, which unpacks a file's data by a method number (0 stored, 1 LZO, 2 gzip, 3
 * zlib) and compares the result with an announced size. The helpers build valid input for each
 * method from a repeating sample text. The tests then vary size, data and method to see what is
 * refused and who owns the resulting buffer.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "install/content.h"
#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"

using namespace veltroy;

namespace {

std::vector<uint8_t> Sample(size_t n) {
  std::vector<uint8_t> v(n);
  // The text has 17 characters, so the index never reaches its terminating zero. The repetition
  // makes the sample compress well.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("veltroy installs "[i % 17]);
  return v;
}

std::vector<uint8_t> Zlib(const std::vector<uint8_t>& in) {
  // compressBound gives the worst-case size; compress then replaces n with the length really used.
  uLongf n = compressBound(in.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
  out.resize(n);
  return out;
}

std::vector<uint8_t> Gzip(const std::vector<uint8_t>& in) {
  // 64 spare bytes leave room for the gzip framing. n goes in as the capacity and comes back as
  // the length.
  std::vector<uint8_t> out(in.size() + 64);
  int32_t n = static_cast<int32_t>(out.size());
  EXPECT_EQ(GzipCompress(in.data(), static_cast<int32_t>(in.size()), out.data(), n), 0);
  out.resize(n);
  return out;
}

std::vector<uint8_t> Lzo(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(LzoCompressBound(in.size()));
  out.resize(LzoCompress(in.data(), in.size(), out.data(), out.size()));
  EXPECT_FALSE(out.empty());
  return out;
}

}  // namespace

TEST(DecodeContent, EveryMethodRoundTripsAndRefusesWrongSizes) {
  const auto plain = Sample(5000);
  const uint32_t n = static_cast<uint32_t>(plain.size());
  struct Case {
    const char* what;
    uint8_t method;
    std::vector<uint8_t> data;
    uint32_t contentSize;
    bool ok;
  } cases[] = {
      {"stored", 0, plain, n, true},
      {"stored, wrong size", 0, plain, n - 1, false},
      {"stored, empty", 0, {}, 0, true},
      {"lzo", 1, Lzo(plain), n, true},
      {"lzo, content size too small", 1, Lzo(plain), n - 1, false},
      {"gzip", 2, Gzip(plain), n, true},
      {"gzip, content size too large", 2, Gzip(plain), n + 1, false},
      {"zlib", 3, Zlib(plain), n, true},
      {"zlib, content size too large", 3, Zlib(plain), n + 1, false},
      {"zlib, content size too small", 3, Zlib(plain), n - 1, false},
      {"zlib, garbage", 3, plain, n, false},
      {"zlib, empty data", 3, {}, 0, false},
      {"zlib of nothing", 3, Zlib({}), 0, true},
      {"unknown method", 4, plain, n, false},
  };
  for (auto& c : cases) {
    DecodedContent d = DecodeContent(c.method, c.data.empty() ? nullptr : c.data.data(),
                                     static_cast<uint32_t>(c.data.size()), c.contentSize);
    EXPECT_EQ(d.bOk, c.ok) << c.what;
    // Rows with size 0 have no bytes to compare with the sample.
    if (d.bOk && c.contentSize > 0) {
      ASSERT_EQ(d.nSize, c.contentSize) << c.what;
      EXPECT_EQ(std::vector<uint8_t>(d.pData, d.pData + d.nSize), plain) << c.what;
    }
    if (!d.bOk) {
      EXPECT_FALSE(d.pOwned) << c.what;
    }
  }
}

TEST(DecodeContent, StoredDataIsNotCopied) {
  auto plain = Sample(10);
  DecodedContent d = DecodeContent(0, plain.data(), 10, 10);
  // The result points into the caller's buffer, so that buffer has to outlive it.
  EXPECT_EQ(d.pData, plain.data());
  EXPECT_FALSE(d.pOwned);
}

TEST(DecodeContent, TruncatedCompressedDataFails) {
  const auto plain = Sample(3000);
  for (uint8_t method : {1, 2, 3}) {
    auto data = method == 1 ? Lzo(plain) : method == 2 ? Gzip(plain) : Zlib(plain);
    data.resize(data.size() / 2);
    EXPECT_FALSE(DecodeContent(method, data.data(), static_cast<uint32_t>(data.size()), 3000).bOk) << int(method);
  }
}

TEST(DecodeContent, ClaimsBeyondAnyCompressionRatioAreRefusedButRealRatiosPass) {
  // 4 MiB of zeros compress about as far as each format allows, so a ratio limit set too low would
  // refuse this real data.
  std::vector<uint8_t> zeros(4 << 20, 0);
  auto z = Zlib(zeros);
  EXPECT_TRUE(DecodeContent(3, z.data(), static_cast<uint32_t>(z.size()), static_cast<uint32_t>(zeros.size())).bOk);
  auto g = Gzip(zeros);
  EXPECT_TRUE(DecodeContent(2, g.data(), static_cast<uint32_t>(g.size()), static_cast<uint32_t>(zeros.size())).bOk);
  auto l = Lzo(zeros);
  EXPECT_TRUE(DecodeContent(1, l.data(), static_cast<uint32_t>(l.size()), static_cast<uint32_t>(zeros.size())).bOk);
  // Eight bytes that announce 4294967295 claim a ratio of about 536 million to one.
  uint8_t tiny[8] = {};
  for (uint8_t m : {1, 2, 3}) EXPECT_FALSE(DecodeContent(m, tiny, 8, 0xFFFFFFFFu).bOk) << int(m);
}
