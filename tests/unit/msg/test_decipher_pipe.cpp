// CBC deciphering while the payload arrives: batches deciphered on the work
// pool, handed on in order, no more than kMaxBatches of them held.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec_test_data.h"
#include "msg/cipher.h"
#include "msg/decipher_pipe.h"

namespace veltroy {
namespace {

using Bytes = std::vector<uint8_t>;
using R = CDecipherPipe::Result;

const uint8_t kKey[16] = {7, 1, 7, 2, 7, 3};
const CCipherTables& Tables() {
  static const CCipherTables t(DefaultCipherTables());
  return t;
}

Bytes Whole(Bytes v) {
  PayloadDecipher(v.data(), static_cast<int32_t>(v.size()), kKey, 16, Tables());
  return v;
}

constexpr size_t kBatch = CDecipherPipe::kBatchBytes;
constexpr size_t kHeldMax = CDecipherPipe::kMaxBatches * kBatch;

// Every length around a batch and past the batches held, in pieces that
// straddle blocks and batches: the bytes of the whole-payload decipherer,
// in order, never more than the batches held behind what was fed.
TEST(DecipherPipe, SameBytesAsTheWholePayloadInAnyPieces) {
  struct Case {
    size_t nLength, nPiece;
  } cases[] = {{0, 1},
               {8, 3},
               {1000, 13},
               {kBatch - 8, 4093},
               {kBatch, 65527},
               {kBatch + 8, 7},
               {kHeldMax + 8 * 1001, 65527},
               {3 * kHeldMax + 24, kBatch + 1}};
  for (const Case& c : cases) {
    const Bytes cipherText = testdata::Random(c.nLength, static_cast<uint32_t>(c.nLength));
    Bytes out;
    size_t nFed = 0;
    auto sink = [&](const uint8_t* p, size_t n) {
      out.insert(out.end(), p, p + n);
      return true;
    };
    CDecipherPipe pipe(kKey, 16, Tables(), c.nLength);
    for (size_t off = 0; off < c.nLength; off += c.nPiece) {
      const size_t n = std::min(c.nPiece, c.nLength - off);
      ASSERT_EQ(pipe.Feed(cipherText.data() + off, n, sink), R::kOk) << c.nLength;
      nFed += n;
      ASSERT_LE(nFed - out.size(), kHeldMax) << c.nLength << " at " << off;
    }
    ASSERT_EQ(pipe.Finish(sink), R::kOk) << c.nLength;
    EXPECT_TRUE(out == Whole(cipherText)) << c.nLength << " piece " << c.nPiece;
  }
}

// A receiver that stops takes nothing more; a pipe dropped with batches in
// flight waits for them; a Finish before every byte came hands on nothing
// more.
TEST(DecipherPipe, StopsAndShortPayloads) {
  const size_t nLength = 2 * kHeldMax;
  const Bytes cipherText = testdata::Random(nLength, 3);
  size_t nCalls = 0;
  auto refuseSecond = [&](const uint8_t*, size_t) { return ++nCalls < 2; };
  {
    CDecipherPipe pipe(kKey, 16, Tables(), nLength);
    R r = R::kOk;
    size_t off = 0;
    for (; off < nLength && r == R::kOk; off += 65536) r = pipe.Feed(cipherText.data() + off, 65536, refuseSecond);
    EXPECT_EQ(r, R::kStopped);
    EXPECT_EQ(nCalls, 2u);
    EXPECT_EQ(pipe.Feed(cipherText.data(), 8, refuseSecond), R::kStopped);
    EXPECT_EQ(pipe.Finish(refuseSecond), R::kStopped);
    EXPECT_EQ(nCalls, 2u);
  }
  {
    // Dropped mid-way, several batches posted and none handed on yet.
    CDecipherPipe pipe(kKey, 16, Tables(), nLength);
    ASSERT_EQ(pipe.Feed(cipherText.data(), 5 * kBatch, [](const uint8_t*, size_t) { return true; }), R::kOk);
  }
  size_t nOut = 0;
  CDecipherPipe pipe(kKey, 16, Tables(), 4096);
  auto count = [&](const uint8_t*, size_t n) {
    nOut += n;
    return true;
  };
  ASSERT_EQ(pipe.Feed(cipherText.data(), 4000, count), R::kOk);
  const size_t nBefore = nOut;  // 0, or the 4000 bytes if done by now
  EXPECT_EQ(pipe.Finish(count), R::kStopped);
  EXPECT_EQ(nOut, nBefore);
  EXPECT_LE(nOut, 4000u);
}

}  // namespace
}  // namespace veltroy
