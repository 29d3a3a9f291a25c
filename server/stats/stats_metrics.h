// What the dispatcher counts for its /metrics page (Prometheus text format).
// Counters are atomics bumped by the loops and writers; the store latency is
// a histogram of the time from a report's arrival to its answer (the batch
// it waited for, stored in one transaction).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace veltroy::stats {

class CStatsMetrics {
 public:
  static constexpr std::array<double, 10> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};

  std::atomic<uint64_t> nReportsStored{0};
  std::atomic<uint64_t> nReportsRefused{0};  // 400: not a report
  std::atomic<uint64_t> nUnavailable{0};     // every 503 answered
  std::atomic<uint64_t> nStoreFailures{0};   // 500: the database refused the batch
  std::atomic<uint64_t> nPagesServed{0};     // /stats and /stats.json
  std::atomic<uint64_t> nReloads{0};
  std::atomic<uint64_t> nPruned{0};      // reports removed by --retain-days
  std::atomic<int64_t> nPingMicros{-1};  // the last /healthz round trip to the database; -1: none yet

  // A report's time from arrival to its stored answer.
  void ObserveStore(double dSeconds);
  std::string Render() const;

 private:
  std::array<std::atomic<uint64_t>, kBuckets.size()> m_buckets{};
  std::atomic<uint64_t> m_nCount{0};
  std::atomic<uint64_t> m_nSumMicros{0};
};

}  // namespace veltroy::stats
