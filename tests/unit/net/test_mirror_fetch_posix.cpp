// Chunks from HTTP mirrors: real nginx servers on loopback, serving object
// directories laid out as pack --objects writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "net/mirror_fetch.h"
#include "support/nginx_fixture.h"

namespace veltroy {
namespace {

namespace fs = std::filesystem;
using testing::CNginx;

// Fetches random chunks from local nginx mirrors and checks that what arrives is right and what
// does not is reported missing. Objects makes the chunks and writes mirror directories from them,
// with objects left out or damaged on request; FetchAll runs CMirrorFetch over the mirrors'
// addresses and records chunks, missing indices and log lines, which ExpectSound compares with the
// originals. Objects must outlive the servers, because its destructor deletes the directories they
// serve.
struct Objects {
  fs::path root;
  std::vector<WantedChunk> wanted;
  std::vector<std::vector<uint8_t>> data;

  explicit Objects(size_t nChunks) {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char sz[] = "/tmp/veltroy-objects-XXXXXX";
    root = ::mkdtemp(sz);
    // The fixed seed gives the same chunks on every run. Sizes run from 1000 to 300999 bytes.
    std::mt19937 rng(11);
    for (size_t i = 0; i < nChunks; ++i) {
      std::vector<uint8_t> d(1000 + rng() % 300000);
      for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
      // The digest and size are taken before the move below empties d. wanted and data share their
      // indices, which the checks rely on.
      wanted.push_back({CSha256::Of(d.data(), d.size()), static_cast<uint32_t>(d.size())});
      data.push_back(std::move(d));
    }
  }
  ~Objects() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A mirror's directory: every object, less the ones in missing, with a
  // byte flipped in the ones in damaged.
  fs::path Mirror(const std::string& strName, const std::set<size_t>& missing = {},
                  const std::set<size_t>& damaged = {}) const {
    const fs::path dir = root / strName;
    for (size_t i = 0; i < data.size(); ++i) {
      if (missing.count(i)) continue;
      // Given a directory in place of an address, ObjectUrl yields the file path, so files lie
      // where the fetch will ask for them.
      const std::string url = CMirrorFetch::ObjectUrl(dir.string(), wanted[i].digest);
      fs::create_directories(fs::path(url).parent_path());
      std::vector<uint8_t> d = data[i];
      // Flips one bit in a copy: the length stays right, so only the digest can tell, and data
      // keeps the true bytes.
      if (damaged.count(i)) d[d.size() / 2] ^= 1;
      std::ofstream(url, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
    }
    return dir;
  }
};

struct Fetched {
  std::map<size_t, std::vector<uint8_t>> got;
  std::vector<size_t> missing;
  std::vector<std::string> log;
};

Fetched FetchAll(const Objects& o, const std::vector<std::string>& mirrors, const HttpOptions& opts = {},
                 const std::function<void(size_t)>& onChunk = {}) {
  Fetched run;
  CMirrorFetch fetch(mirrors, opts, [&](const std::string& s) { run.log.push_back(s); });
  run.missing = fetch.Fetch(o.wanted, [&](size_t i, std::vector<uint8_t>&& d) {
    EXPECT_FALSE(run.got.count(i)) << "chunk " << i << " handed on twice";
    run.got[i] = std::move(d);
    // Gets the number of chunks so far, this one included, so a test can act partway through a
    // fetch.
    if (onChunk) onChunk(run.got.size());
    return true;
  });
  return run;
}

// Every chunk handed on is the right one, and the missing are the rest.
void ExpectSound(const Objects& o, const Fetched& run) {
  for (const auto& [i, d] : run.got) EXPECT_TRUE(d == o.data[i]) << "chunk " << i;
  EXPECT_EQ(o.data.size(), run.got.size() + run.missing.size());
  for (size_t i : run.missing) EXPECT_FALSE(run.got.count(i));
}

class MirrorFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running.
    if (!CNginx::Available()) GTEST_SKIP() << "nginx is not installed";
  }
};

TEST_F(MirrorFetch, EveryChunkComesFromTheFirstMirror) {
  Objects o(40);
  CNginx a(o.Mirror("a")), b(o.Mirror("b"));
  ASSERT_TRUE(a.Running() && b.Running());
  const Fetched run = FetchAll(o, {a.Url() + "/", b.Url()});
  ExpectSound(o, run);
  EXPECT_TRUE(run.missing.empty());
  EXPECT_TRUE(run.log.empty());
}

TEST_F(MirrorFetch, ChunksAMirrorLacksComeFromTheNextOrTheServer) {
  Objects o(30);
  // Chunks 1, 6 and 20 must come from b and 29 from a; 5 is on neither.
  CNginx a(o.Mirror("a", {1, 5, 6, 20})), b(o.Mirror("b", {5, 29}));
  ASSERT_TRUE(a.Running() && b.Running());
  const Fetched run = FetchAll(o, {a.Url(), b.Url()});
  ExpectSound(o, run);
  EXPECT_EQ(std::vector<size_t>{5}, run.missing);  // on neither: for the server
  EXPECT_TRUE(run.log.empty());                    // a 404 is no fault of the mirror
}

TEST_F(MirrorFetch, AMirrorServingWrongBytesIsLeftAndNothingWrongIsHandedOn) {
  Objects o(30);
  CNginx bad(o.Mirror("bad", {}, {3})), good(o.Mirror("good"));
  ASSERT_TRUE(bad.Running() && good.Running());
  // Also a mirror whose object is longer than the chunk.
  Objects o2(10);
  const fs::path dir = o2.Mirror("long");
  // Appending keeps the right bytes in front and makes the object four bytes too long.
  std::ofstream(CMirrorFetch::ObjectUrl(dir.string(), o2.wanted[0].digest), std::ios::app) << "tail";
  CNginx longer(dir), good2(o2.Mirror("good"));
  ASSERT_TRUE(longer.Running() && good2.Running());
  for (const auto& [pObjects, pBad, pGood, strWhy] :
       {std::tuple{&o, &bad, &good, "SHA-256 differs"}, std::tuple{&o2, &longer, &good2, "wrong length"}}) {
    const Fetched run = FetchAll(*pObjects, {pBad->Url(), pGood->Url()});
    ExpectSound(*pObjects, run);
    EXPECT_TRUE(run.missing.empty());
    // One line for the mirror given up, with its address and the reason.
    ASSERT_EQ(1u, run.log.size());
    EXPECT_NE(std::string::npos, run.log[0].find(pBad->Url())) << run.log[0];
    EXPECT_NE(std::string::npos, run.log[0].find(strWhy)) << run.log[0];
  }
}

TEST_F(MirrorFetch, AMirrorStoppedMidwayIsLeftForTheNext) {
  Objects o(60);
  CNginx a(o.Mirror("a")), b(o.Mirror("b"));
  ASSERT_TRUE(a.Running() && b.Running());
  const Fetched run = FetchAll(o, {a.Url(), b.Url()}, {}, [&](size_t nGot) {
    // Called from inside the running fetch, so requests for the remaining 50 chunks meet a dead
    // server.
    if (nGot == 10) a.Kill();
  });
  ExpectSound(o, run);
  EXPECT_TRUE(run.missing.empty());
  ASSERT_EQ(1u, run.log.size());
  EXPECT_NE(std::string::npos, run.log[0].find(a.Url()));
}

TEST_F(MirrorFetch, ATricklingMirrorIsGivenUp) {
  Objects o(12);
  // At 100 bytes a second even the smallest possible chunk, 1000 bytes, would take about ten
  // seconds, far under the limit set below.
  CNginx slow(o.Mirror("slow"), "limit_rate 100;"), b(o.Mirror("b"));
  ASSERT_TRUE(slow.Running() && b.Running());
  HttpOptions opts;
  opts.nLowSpeedBytes = 1000;
  opts.nLowSpeedSec = 1;
  const Fetched run = FetchAll(o, {slow.Url(), b.Url()}, opts);
  ExpectSound(o, run);
  EXPECT_TRUE(run.missing.empty());
  ASSERT_EQ(1u, run.log.size());
  EXPECT_NE(std::string::npos, run.log[0].find(slow.Url()));
}

TEST_F(MirrorFetch, NoMirrorThatAnswersLeavesEverythingToTheServer) {
  Objects o(5);
  CNginx gone(o.Mirror("gone"));
  const std::string url = gone.Url();
  gone.Kill();
  const Fetched run = FetchAll(o, {url, "http://127.0.0.1:1"});
  EXPECT_TRUE(run.got.empty());
  EXPECT_EQ(5u, run.missing.size());
  // One line for each mirror, not for each of the five chunks.
  EXPECT_EQ(2u, run.log.size());
}

}  // namespace
}  // namespace veltroy
