/*
 * Deletes expired reports on a background thread, batch by batch, then sleeps until the interval
 * passes or it is woken. SetDays and the destructor set their flag under the mutex before they
 * notify, so no wake-up is lost. The destructor joins the thread, which checks the stop flag
 * between batches.
 */
#include "stats_retention.h"

#include "common/log.h"

namespace veltroy::stats {

// m_thread is declared last, so Run starts with the other members already built.
CRetention::CRetention(CReportStore& store, unsigned nDays, std::function<void(uint64_t)> onPruned)
    : m_store(store), m_nDays(nDays), m_onPruned(std::move(onPruned)), m_thread([this] { Run(); }) {}

CRetention::~CRetention() {
  {
    std::lock_guard lock(m_mutex);
    m_bStop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void CRetention::SetDays(unsigned nDays) {
  m_nDays = nDays;
  {
    std::lock_guard lock(m_mutex);
    m_bWake = true;
  }
  m_cv.notify_all();
}

void CRetention::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_cv.wait_for(lock, kInterval, [this] { return m_bStop || m_bWake; });
    if (m_bStop) return;
    m_bWake = false;
    // PruneOnce locks m_mutex itself, and the mutex is not recursive.
    lock.unlock();
    PruneOnce();
    lock.lock();
  }
}

void CRetention::PruneOnce() {
  const unsigned nDays = m_nDays.load();
  if (nDays == 0) return;
  const int64_t nNowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t nBeforeMs = nNowMs - static_cast<int64_t>(nDays) * 86'400'000;
  uint64_t nTotal = 0;
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      if (m_bStop) break;
    }
    uint64_t nRemoved = 0;
    std::string strError;
    if (m_store.Prune(nBeforeMs, kBatchRows, nRemoved, strError) != StoreResult::Ok) {
      server::LogLine(server::ELogLevel::kWarning, "veltroy-stats: retention: " + strError + "; trying again later");
      break;
    }
    nTotal += nRemoved;
    // With 25000 expired rows the batches remove 10000, 10000 and 5000; the short one ends the
    // loop.
    if (nRemoved < kBatchRows) break;
  }
  if (nTotal) {
    server::LogLine("veltroy-stats: retention: removed " + std::to_string(nTotal) + " report(s) older than " +
                    std::to_string(nDays) + " day(s)");
    m_onPruned(nTotal);
  }
}

}  // namespace veltroy::stats
