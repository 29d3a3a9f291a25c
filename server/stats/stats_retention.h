// --retain-days: a thread of its own removes the reports older than the
// retention, a bounded batch per transaction so that the writers are never
// held up for long, once at start and then every kInterval. The summaries
// follow the removed rows (the store's triggers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "stats_store.h"

namespace veltroy::stats {

class CRetention {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr size_t kBatchRows = 10000;

  // nDays 0: keep every report (the thread only waits for a change).
  // onPruned is told how many reports each round removed.
  CRetention(CReportStore& store, unsigned nDays, std::function<void(uint64_t)> onPruned);
  ~CRetention();
  CRetention(const CRetention&) = delete;
  CRetention& operator=(const CRetention&) = delete;

  // A new retention (a reload); takes effect at once.
  void SetDays(unsigned nDays);
  unsigned Days() const { return m_nDays.load(); }

 private:
  void Run();
  void PruneOnce();

  CReportStore& m_store;
  std::atomic<unsigned> m_nDays;
  std::function<void(uint64_t)> m_onPruned;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bStop = false, m_bWake = true;
  std::thread m_thread;
};

}  // namespace veltroy::stats
