#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "msg/work_pool.h"

namespace veltroy {
namespace {

TEST(WorkPool, EveryPartRunsOnceWhateverTheCount) {
  CWorkPool& pool = CWorkPool::Shared();
  ASSERT_GE(pool.Width(), 1u);
  ASSERT_LE(pool.Width(), CWorkPool::kMaxWidth);
  for (size_t n : {0, 1, 2, 7, 8, 9, 100}) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::atomic<int>> seen(n);
      pool.Run(n, [&](size_t i) { seen[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " part " << i;
    }
  }
}

// A Run from inside a part, and Runs from several threads at once, do not
// wait for each other: each one's parts all run before it returns.
TEST(WorkPool, NestedAndConcurrentRunsComplete) {
  CWorkPool& pool = CWorkPool::Shared();
  std::atomic<int> inner{0};
  pool.Run(8, [&](size_t) { pool.Run(3, [&](size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 24);

  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) pool.Run(8, [&](size_t) { total.fetch_add(1); });
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 4 * 200 * 8);
}

// A posted job's waiter does the parts no worker took: it finishes while
// every worker is held by another job. Dropping a handle waits for its
// parts, so nothing runs on after what they use is gone.
TEST(WorkPool, PostedJobsFinishWithTheWorkersBusyAndHandlesWait) {
  CWorkPool& pool = CWorkPool::Shared();
  std::atomic<bool> release{false};
  std::atomic<size_t> held{0};
  const size_t nWorkers = pool.Width() - 1;
  CWorkPool::CJob blocker = pool.Post(nWorkers, [&](size_t) {
    held.fetch_add(1);
    while (!release.load()) std::this_thread::yield();
  });
  std::vector<int> seen(64, 0);
  {
    CWorkPool::CJob job = pool.Post(seen.size(), [&](size_t i) { seen[i] += 1; });
    job.Wait();
    EXPECT_TRUE(job.Done());
  }
  for (int v : seen) EXPECT_EQ(v, 1);
  release.store(true);
  blocker.Wait();
  EXPECT_EQ(held.load(), nWorkers);

  for (int round = 0; round < 100; ++round) {
    std::vector<std::atomic<int>> parts(33);
    {
      CWorkPool::CJob a = pool.Post(parts.size(), [&](size_t i) { parts[i].fetch_add(1); });
      CWorkPool::CJob b = pool.Post(parts.size(), [&](size_t i) { parts[i].fetch_add(1); });
      a = std::move(b);  // waits for the first job
    }
    for (auto& p : parts) ASSERT_EQ(p.load(), 2) << round;
  }
  EXPECT_TRUE(CWorkPool::CJob().Done());
}

}  // namespace
}  // namespace veltroy
