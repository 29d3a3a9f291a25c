// Group commit without a database: a store that holds its first batch until
// told, so that more than a batch gathers in the queue while every writer
// is busy or asleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "stats/stats_batch.h"

namespace veltroy::stats::test {
namespace {

class CHeldStore final : public CReportStore {
 public:
  StoreResult InsertBatch(const std::vector<StoredReport>& batch, std::string&) override {
    std::unique_lock lock(m_mutex);
    ++m_nBatches;
    m_nRows += batch.size();
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_bOpen; });
    return StoreResult::Ok;
  }
  StoreResult Query(const FunnelFilter&, FunnelView&, std::string&) override { return StoreResult::Ok; }
  StoreResult Ping(std::string&) override { return StoreResult::Ok; }
  StoreResult Prune(int64_t, size_t, uint64_t& n, std::string&) override {
    n = 0;
    return StoreResult::Ok;
  }
  const char* Kind() const override { return "held"; }

  bool WaitForBatches(size_t n) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_nBatches >= n; });
  }
  void Open() {
    std::lock_guard lock(m_mutex);
    m_bOpen = true;
    m_cv.notify_all();
  }
  size_t Rows() {
    std::lock_guard lock(m_mutex);
    return m_nRows;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
  size_t m_nBatches = 0, m_nRows = 0;
};

TEST(BatchWriter, EveryQueuedReportIsStoredAndAnsweredOnce) {
  const struct {
    unsigned nWriters;
    size_t nMaxBatch, nReports;
  } cases[] = {
      {1, 10, 35},  // one writer works through several batches in turn
      {3, 10, 75},  // more than a batch gathers while a writer is held: the others start on it
      {4, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nWriters << " writers, batches of " << c.nMaxBatch);
    CHeldStore store;
    std::atomic<size_t> nAnswered{0}, nNotOk{0};
    std::mutex mutex;
    std::condition_variable cv;
    {
      CBatchWriter writer(store, c.nWriters, c.nMaxBatch, 100000);
      auto done = [&](StoreResult r) {
        if (r != StoreResult::Ok) ++nNotOk;
        std::lock_guard lock(mutex);
        ++nAnswered;
        cv.notify_all();
      };
      ASSERT_TRUE(writer.Submit(StoredReport{}, done));
      ASSERT_TRUE(store.WaitForBatches(1));  // the first writer now holds one report
      for (size_t i = 1; i < c.nReports; ++i) ASSERT_TRUE(writer.Submit(StoredReport{}, done));
      // The other writers take what gathered, up to a batch each, and wait too.
      size_t nBusy = std::min<size_t>(c.nWriters, 1 + (c.nReports - 1 + c.nMaxBatch - 1) / c.nMaxBatch);
      ASSERT_TRUE(store.WaitForBatches(nBusy));
      store.Open();
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return nAnswered == c.nReports; }))
          << nAnswered << " of " << c.nReports << " answered";
    }
    EXPECT_EQ(nAnswered, c.nReports);  // and none twice, after the writers have stopped
    EXPECT_EQ(nNotOk, 0u);
    EXPECT_EQ(store.Rows(), c.nReports);
  }
}

TEST(BatchWriter, StopStoresWhatIsQueuedAndRefusesMore) {
  CHeldStore store;
  std::atomic<size_t> nAnswered{0};
  auto done = [&](StoreResult) { ++nAnswered; };
  auto pWriter = std::make_unique<CBatchWriter>(store, 2, 5, 100000);
  ASSERT_TRUE(pWriter->Submit(StoredReport{}, done));
  ASSERT_TRUE(store.WaitForBatches(1));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pWriter->Submit(StoredReport{}, done));
  store.Open();
  pWriter->Stop();
  EXPECT_EQ(nAnswered, 21u);
  EXPECT_EQ(store.Rows(), 21u);
  EXPECT_FALSE(pWriter->Submit(StoredReport{}, done));
}

}  // namespace
}  // namespace veltroy::stats::test
