#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "msg/chunker.h"

namespace veltroy {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t nSeed) {
  std::mt19937 rng(nSeed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<ChunkInfo> Chunks(const std::vector<uint8_t>& data, const ChunkParams& params = kDefaultChunkParams,
                              size_t nPiece = 0) {
  std::vector<ChunkInfo> out;
  CChunkStream s(params, [&](const ChunkInfo& c, const uint8_t* p) {
    EXPECT_EQ(0, std::memcmp(p, data.data() + c.nOffset, c.nLength));
    out.push_back(c);
  });
  if (nPiece == 0) {
    s.Feed(data.data(), data.size());
  } else {
    std::mt19937 rng(7);
    for (size_t i = 0; i < data.size();) {
      const size_t n = std::min(data.size() - i, 1 + rng() % nPiece);
      s.Feed(data.data() + i, n);
      i += n;
    }
  }
  s.Finish();
  return out;
}

// Bytes of b's chunks that a does not hold (what an update from a to b fetches).
uint64_t NewBytes(const std::vector<ChunkInfo>& a, const std::vector<ChunkInfo>& b) {
  std::set<Sha256Digest> have;
  for (const ChunkInfo& c : a) have.insert(c.digest);
  uint64_t n = 0;
  for (const ChunkInfo& c : b)
    if (!have.count(c.digest)) n += c.nLength;
  return n;
}

TEST(Chunker, ChunksTileTheContentWithinBoundsWhateverThePieces) {
  const std::vector<uint8_t> data = RandomBytes(9u << 20, 1);
  const std::vector<ChunkInfo> whole = Chunks(data);
  ASSERT_GT(whole.size(), 9u);
  uint64_t nAt = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(nAt, whole[i].nOffset);
    EXPECT_LE(whole[i].nLength, kDefaultChunkParams.nMax);
    if (i + 1 < whole.size()) {
      EXPECT_GT(whole[i].nLength, kDefaultChunkParams.nMin);
    }
    EXPECT_EQ(CSha256::Of(data.data() + nAt, whole[i].nLength), whole[i].digest);
    nAt += whole[i].nLength;
  }
  EXPECT_EQ(data.size(), nAt);
  for (size_t nPiece : {1u << 10, 100u << 10, 3u << 20}) {
    const std::vector<ChunkInfo> pieces = Chunks(data, kDefaultChunkParams, nPiece);
    ASSERT_EQ(whole.size(), pieces.size()) << nPiece;
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].digest, pieces[i].digest) << nPiece;
  }
}

// The cut is part of the pack format: these lengths must never change.
TEST(Chunker, TheCutIsFixed) {
  const std::vector<ChunkInfo> c = Chunks(RandomBytes(4u << 20, 42));
  std::vector<uint32_t> lengths;
  for (const ChunkInfo& x : c) lengths.push_back(x.nLength);
  EXPECT_EQ((std::vector<uint32_t>{327256, 455309, 85029, 367097, 345859, 333125, 177526, 298685, 558383, 446812, 84514,
                                   156580, 436631, 121498}),
            lengths);
}

TEST(Chunker, EditsMoveOnlyTheChunksAroundThem) {
  const std::vector<uint8_t> base = RandomBytes(32u << 20, 2);
  const std::vector<ChunkInfo> before = Chunks(base);
  const uint64_t nMax = kDefaultChunkParams.nMax;
  struct Case {
    const char* name;
    std::vector<uint8_t> after;
    uint64_t nChanged;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> v = base;
    const std::vector<uint8_t> ins = RandomBytes(100, 3);
    v.insert(v.begin() + 10, ins.begin(), ins.end());
    cases.push_back({"100 bytes inserted at the start", std::move(v), 100});
  }
  {
    std::vector<uint8_t> v = base;
    const std::vector<uint8_t> mid = RandomBytes(1u << 20, 4);
    std::copy(mid.begin(), mid.end(), v.begin() + (v.size() / 2));
    cases.push_back({"1 MiB changed in the middle", std::move(v), 1u << 20});
  }
  {
    std::vector<uint8_t> v = base;
    v.erase(v.begin() + (5u << 20), v.begin() + (5u << 20) + 5000);
    cases.push_back({"5000 bytes cut out", std::move(v), 0});
  }
  {
    std::vector<uint8_t> v = base;
    v[v.size() - 1] ^= 1;
    cases.push_back({"the last byte flipped", std::move(v), 1});
  }
  for (const Case& c : cases) {
    // At most the changed bytes and the chunk on each side of them.
    EXPECT_LE(NewBytes(before, Chunks(c.after)), c.nChanged + 2 * nMax) << c.name;
  }
}

TEST(Chunker, ContentWithoutCutsIsCutAtTheMaximum) {
  const std::vector<uint8_t> zeros(5u << 20, 0);
  const std::vector<ChunkInfo> c = Chunks(zeros);
  ASSERT_EQ(5u, c.size());
  for (const ChunkInfo& x : c) EXPECT_EQ(kDefaultChunkParams.nMax, x.nLength);
  EXPECT_TRUE(Chunks({}).empty());
  EXPECT_EQ(1u, Chunks(std::vector<uint8_t>(100, 1)).size());
}

TEST(Chunker, ParametersAreChecked) {
  EXPECT_TRUE(ValidChunkParams(kDefaultChunkParams));
  EXPECT_TRUE(ValidChunkParams({kChunkMinFloor, 8u << 10, kChunkMaxCeiling}));
  for (const ChunkParams& p : std::vector<ChunkParams>{{0, 0, 0},
                                                       {64u << 10, 64u << 10, 1u << 20},
                                                       {64u << 10, 200u << 10, 1u << 20},
                                                       {2u << 10, 8u << 10, 64u << 10},
                                                       {64u << 10, 256u << 10, 32u << 20},
                                                       {1u << 20, 256u << 10, 64u << 10}})
    EXPECT_FALSE(ValidChunkParams(p)) << p.nMin << " " << p.nAvg << " " << p.nMax;
}

}  // namespace
}  // namespace veltroy
