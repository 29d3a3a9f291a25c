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

}  // namespace
}  // namespace veltroy
