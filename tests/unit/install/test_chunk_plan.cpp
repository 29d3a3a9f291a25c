// Updates and resumes by chunk, in memory: the new version put together from
// what local copies hold and the chunks fetched for the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "install/chunk_plan.h"

namespace veltroy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n, uint32_t nSeed) {
  std::mt19937 rng(nSeed);
  Bytes v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

ChunkIndex IndexOf(const Bytes& data) {
  CChunkIndexer indexer;
  indexer.Feed(data.data(), data.size());
  return indexer.Finish();
}

ReadAtFn Reader(const Bytes& data) {
  return [&data](uint64_t nAt, uint8_t* p, size_t n) -> std::optional<size_t> {
    if (nAt >= data.size()) return size_t{0};
    const size_t k = std::min<size_t>(n, data.size() - nAt);
    std::memcpy(p, data.data() + nAt, k);
    return k;
  };
}

struct Assembled {
  Bytes out;
  uint64_t nFetched = 0;
  size_t nFetches = 0;
};

// Plans from the copies, writes what they hold, fetches the rest from the
// new version itself (as a mirror would serve it).
Assembled Assemble(const Bytes& next, const std::vector<const Bytes*>& copies) {
  const ChunkIndex want = IndexOf(next);
  std::vector<std::vector<ChunkInfo>> cut;
  std::vector<ReadAtFn> readers;
  for (const Bytes* c : copies) {
    readers.push_back(Reader(*c));
    auto chunks = CutCopy(want.params, readers.back());
    EXPECT_TRUE(chunks);
    cut.push_back(chunks ? *chunks : std::vector<ChunkInfo>{});
  }
  ChunkPlan plan = PlanChunks(want, cut);
  Assembled a;
  a.out.assign(next.size(), 0);
  const WriteAtFn write = [&](uint64_t nAt, const uint8_t* p, size_t n) {
    EXPECT_LE(nAt + n, a.out.size());
    std::memcpy(a.out.data() + nAt, p, n);
    return true;
  };
  std::string strError;
  EXPECT_TRUE(WriteLocalChunks(want, plan, readers, write, strError)) << strError;
  for (size_t i : plan.missing) {
    const ChunkInfo& c = want.chunks[i];
    a.nFetched += c.nLength;
    ++a.nFetches;
    EXPECT_TRUE(WriteFetchedChunk(want, i, next.data() + c.nOffset, write));
  }
  EXPECT_EQ(plan.nMissingBytes, a.nFetched);
  return a;
}

TEST(ChunkPlan, UpdatesAndResumesFetchOnlyWhatNoCopyHolds) {
  const Bytes old = Random(24u << 20, 1);
  Bytes next = old;
  const Bytes changed = Random(1u << 20, 2);
  std::copy(changed.begin(), changed.end(), next.begin() + (12u << 20));
  next.insert(next.begin() + 50, 100, 0x42);
  const Bytes staged(next.begin(), next.begin() + (next.size() * 6 / 10));  // an earlier run stopped at 60 %
  const uint64_t nMax = kDefaultChunkParams.nMax;
  struct Case {
    const char* name;
    std::vector<const Bytes*> copies;
    uint64_t nAtMost;
  };
  for (const Case& c :
       std::vector<Case>{{"update from the installed copy", {&old}, (1u << 20) + 100 + 4 * nMax},
                         {"resume from the staged part alone", {&staged}, next.size() - staged.size() + nMax},
                         {"both", {&old, &staged}, (1u << 20) + 100 + 4 * nMax},
                         {"nothing local", {}, next.size()}}) {
    const Assembled a = Assemble(next, c.copies);
    EXPECT_TRUE(a.out == next) << c.name;
    EXPECT_LE(a.nFetched, c.nAtMost) << c.name;
  }
}

TEST(ChunkPlan, ARepeatedChunkIsFetchedOnceAndWrittenEverywhere) {
  Bytes next = Random(3u << 20, 3);
  const Bytes zeros(4u << 20, 0);  // four maximum-sized chunks of one digest
  next.insert(next.begin() + (1u << 20), zeros.begin(), zeros.end());
  const Assembled a = Assemble(next, {});
  EXPECT_TRUE(a.out == next);
  const ChunkIndex want = IndexOf(next);
  std::set<Sha256Digest> unique;
  uint64_t nUnique = 0;
  for (const ChunkInfo& c : want.chunks)
    if (unique.insert(c.digest).second) nUnique += c.nLength;
  EXPECT_LT(unique.size(), want.chunks.size());  // the zeros cut into equal chunks
  EXPECT_EQ(nUnique, a.nFetched);
  EXPECT_EQ(unique.size(), a.nFetches);
}

TEST(ChunkPlan, ACopyThatChangedAfterItWasCutIsNotTrusted) {
  const Bytes old = Random(6u << 20, 4);
  const ChunkIndex want = IndexOf(old);
  Bytes copy = old;
  const auto cut = CutCopy(want.params, Reader(copy));
  ASSERT_TRUE(cut);
  ChunkPlan plan = PlanChunks(want, {*cut});
  EXPECT_TRUE(plan.missing.empty());
  copy[want.chunks[2].nOffset + 5] ^= 1;  // the file changed under us
  Bytes out(old.size(), 0);
  const WriteAtFn write = [&](uint64_t nAt, const uint8_t* p, size_t n) {
    std::memcpy(out.data() + nAt, p, n);
    return true;
  };
  std::string strError;
  ASSERT_TRUE(WriteLocalChunks(want, plan, {Reader(copy)}, write, strError)) << strError;
  ASSERT_EQ(std::vector<size_t>{2}, plan.missing);
  ASSERT_TRUE(WriteFetchedChunk(want, 2, old.data() + want.chunks[2].nOffset, write));
  EXPECT_TRUE(out == old);

  const ReadAtFn broken = [](uint64_t, uint8_t*, size_t) -> std::optional<size_t> { return std::nullopt; };
  EXPECT_FALSE(CutCopy(want.params, broken));
  ChunkPlan again = PlanChunks(want, {*cut});
  EXPECT_FALSE(WriteLocalChunks(want, again, {broken}, write, strError));
  EXPECT_FALSE(strError.empty());
}

}  // namespace
}  // namespace veltroy
