// A streamed file's data decoded, digested and written by the pipe's worker
// (a file of one chunk at most by the feeding thread itself): everything
// arrives in order, the first failure is answered and stops the writing,
// and a pipe dropped with pieces still queued stops its worker before its
// staged file goes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "install/content_pipe.h"
#include "install/reception.h"
#include "msg/sha256.h"
#include "msg/wire.h"

namespace veltroy {
namespace {

using Result = CContentPipe::Result;

std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x9E3779B9u;
  for (uint8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

// What the worker writes, seen from the test's thread; optionally failing
// after some bytes, or holding the first write until released.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint8_t> written;
  size_t failAfter = SIZE_MAX;
  size_t writesAfterFailure = 0;
  bool bFailed = false;
  bool bHold = false, bInWrite = false;
  bool bDestroyed = false, bWriteAfterDestroyed = false;
  int nFinished = 0;  // IStagedFile::Finish calls
  bool bFailFinish = false;
  bool bWrittenHere = false, bWrittenElsewhere = false;  // by the test's thread, by another
  std::thread::id here = std::this_thread::get_id();
};

class File : public IStagedFile {
 public:
  explicit File(Sink& s) : m_s(s) {}
  ~File() override {
    std::lock_guard lock(m_s.m);
    m_s.bDestroyed = true;
  }
  bool Write(const uint8_t* p, size_t n) override {
    std::unique_lock lock(m_s.m);
    if (m_s.bDestroyed) m_s.bWriteAfterDestroyed = true;
    (std::this_thread::get_id() == m_s.here ? m_s.bWrittenHere : m_s.bWrittenElsewhere) = true;
    m_s.bInWrite = true;
    m_s.cv.notify_all();
    m_s.cv.wait(lock, [&] { return !m_s.bHold; });
    m_s.bInWrite = false;
    if (m_s.bFailed) ++m_s.writesAfterFailure;
    if (m_s.written.size() + n > m_s.failAfter) {
      m_s.bFailed = true;
      return false;
    }
    m_s.written.insert(m_s.written.end(), p, p + n);
    return true;
  }
  bool Finish() override {
    std::lock_guard lock(m_s.m);
    ++m_s.nFinished;
    return !m_s.bFailFinish;
  }

 private:
  Sink& m_s;
};

std::unique_ptr<CContentPipe> StoredPipe(Sink& sink, size_t n) {
  auto content =
      std::make_unique<CContentStream>(wire::kMethodStored, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  return std::make_unique<CContentPipe>(std::move(content), std::make_unique<File>(sink), n);
}

// Feeds data in pieces of odd sizes; the first failure of Feed, or Finish's result.
Result FeedAll(CContentPipe& pipe, const std::vector<uint8_t>& data) {
  size_t off = 0, piece = 1;
  while (off < data.size()) {
    const size_t n = std::min(piece, data.size() - off);
    const Result r = pipe.Feed(data.data() + off, n);
    if (r != Result::kOk) return r;
    off += n;
    piece = piece * 3 + 7919;
    if (piece > 300000) piece = 1;
  }
  return pipe.Finish();
}

TEST(ContentPipe, EverythingIsWrittenInOrderAndDigested) {
  // Empty, within one chunk, exactly one (no worker for those), one byte
  // more, several chunks, beyond the queue's bound (the feeder waits for
  // the worker).
  for (size_t n : {size_t{0}, size_t{1000}, CContentPipe::kChunk, CContentPipe::kChunk + 1,
                   3 * CContentPipe::kChunk + 5, CContentPipe::kMaxQueued * 3 + 12345}) {
    Sink sink;
    const std::vector<uint8_t> data = Data(n);
    auto pipe = StoredPipe(sink, n);
    ASSERT_EQ(FeedAll(*pipe, data), Result::kOk) << n;
    EXPECT_TRUE(sink.written == data) << n;
    EXPECT_EQ(pipe->Sha256(), CSha256::Of(data.data(), data.size())) << n;
    std::lock_guard lock(sink.m);
    EXPECT_EQ(sink.bWrittenElsewhere, n > CContentPipe::kChunk) << n;
    EXPECT_EQ(sink.bWrittenHere, n > 0 && n <= CContentPipe::kChunk) << n;
  }
}

// The ending done by the worker: the digest checked, then the file
// finished; closed early, the file is done before Finish is asked.
TEST(ContentPipe, TheWorkerChecksTheDigestAndFinishesTheFile) {
  const size_t n = 3 * CContentPipe::kChunk + 5;
  const std::vector<uint8_t> data = Data(n);
  const auto good = CSha256::Of(data.data(), data.size());
  auto other = good;
  other[31] ^= 1;
  struct Case {
    const char* pszName;
    std::optional<std::array<uint8_t, 32>> expected;
    bool bFailFinish, bCutShort;
    Result result;
    int nFinished;
    bool bDecoded;
  } cases[] = {
      {"digest matches", good, false, false, Result::kOk, 1, true},
      {"no digest to check", std::nullopt, false, false, Result::kOk, 1, true},
      {"digest differs", other, false, false, Result::kBad, 0, true},
      {"finishing the file fails", good, true, false, Result::kRefused, 1, true},
      {"data cut short", good, false, true, Result::kBad, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    Sink sink;
    sink.bFailFinish = c.bFailFinish;
    auto content =
        std::make_unique<CContentStream>(wire::kMethodStored, static_cast<uint32_t>(n), static_cast<uint32_t>(n));
    CContentPipe pipe(std::move(content), std::make_unique<File>(sink), n, CContentPipe::Ending{c.expected, true});
    const size_t nFed = c.bCutShort ? n - 100 : n;
    ASSERT_EQ(pipe.Feed(data.data(), nFed), Result::kOk);
    ASSERT_EQ(pipe.Close(), Result::kOk);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pipe.Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(pipe.Done());
    {
      std::lock_guard lock(sink.m);
      EXPECT_EQ(sink.nFinished, c.nFinished);  // by the worker, before Finish
    }
    EXPECT_EQ(pipe.Finish(), c.result);
    EXPECT_EQ(pipe.Decoded(), c.bDecoded);
    EXPECT_EQ(sink.nFinished, c.nFinished);
  }
}

TEST(ContentPipe, AFailedWriteIsAnsweredAndNothingMoreIsWritten) {
  const size_t big = CContentPipe::kMaxQueued * 2 + 100, small = 100000;
  // At the first write, mid-file (the feeder may be waiting for room), and
  // in the last chunk (answered by Finish); the same for a file without a
  // worker.
  const std::pair<size_t, size_t> cases[] = {
      {big, 0}, {big, CContentPipe::kChunk * 5 + 17}, {big, big - 10}, {small, 0}, {small, 5000}, {small, small - 10},
  };
  for (const auto& [n, failAfter] : cases) {
    Sink sink;
    sink.failAfter = failAfter;
    auto pipe = StoredPipe(sink, n);
    EXPECT_EQ(FeedAll(*pipe, Data(n)), Result::kRefused) << failAfter;
    // Answered again by anything after it.
    const uint8_t b = 0;
    EXPECT_EQ(pipe->Feed(&b, 1), Result::kRefused) << failAfter;
    std::lock_guard lock(sink.m);
    EXPECT_EQ(sink.writesAfterFailure, 0u) << failAfter;
    EXPECT_LE(sink.written.size(), failAfter) << failAfter;
  }
}

TEST(ContentPipe, BadDataAndAShortFileAreRefused) {
  // A zlib stream cut short inside: the worker's inflate refuses it.
  std::vector<uint8_t> plain = Data(2 * CContentPipe::kChunk);
  uLongf nz = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> z(nz);
  ASSERT_EQ(compress(z.data(), &nz, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
  z.resize(nz);
  for (size_t i = 16; i < z.size(); i += 97) z[i] ^= 0x5A;
  Sink sink;
  auto content = std::make_unique<CContentStream>(wire::kMethodZlib, static_cast<uint32_t>(plain.size()),
                                                  static_cast<uint32_t>(z.size()));
  CContentPipe pipe(std::move(content), std::make_unique<File>(sink), plain.size());
  EXPECT_EQ(FeedAll(pipe, z), Result::kBad);

  // Stored data that ends before its size.
  Sink shortSink;
  auto shortPipe = StoredPipe(shortSink, 1000);
  const std::vector<uint8_t> part = Data(999);
  EXPECT_EQ(FeedAll(*shortPipe, part), Result::kBad);
}

TEST(ContentPipe, DroppedWhileTheWorkerHoldsPiecesItStopsBeforeTheFileGoes) {
  Sink sink;
  sink.bHold = true;
  const size_t n = CContentPipe::kChunk * 8;
  auto pipe = StoredPipe(sink, n);
  const std::vector<uint8_t> data = Data(n);
  ASSERT_EQ(pipe->Feed(data.data(), n / 2), Result::kOk);  // within the queue's bound
  {
    std::unique_lock lock(sink.m);
    ASSERT_TRUE(sink.cv.wait_for(lock, std::chrono::seconds(30), [&] { return sink.bInWrite; }));
  }
  std::thread drop([&] { pipe.reset(); });
  {
    std::lock_guard lock(sink.m);
    sink.bHold = false;
  }
  sink.cv.notify_all();
  drop.join();
  std::lock_guard lock(sink.m);
  EXPECT_TRUE(sink.bDestroyed);
  EXPECT_FALSE(sink.bWriteAfterDestroyed);
  EXPECT_LE(sink.written.size(), n / 2);
}

}  // namespace
}  // namespace veltroy
