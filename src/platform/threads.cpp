/*
 * Counts running threads against a fixed bound: Start takes a slot before it creates the thread,
 * and the thread's own lambda gives it back once fn has returned.
 */
#include "platform/threads.h"

#include <atomic>
#include <system_error>

namespace veltroy {

struct CThreads::Count {
  explicit Count(size_t n) : nMax(n) {}
  const size_t nMax;
  std::atomic<size_t> nRunning{0};

  bool Take() {
    // A failed exchange reloads n, so the bound is tested again before each retry: of two callers
    // that both read 47 of 48, one gets the last slot.
    for (size_t n = nRunning.load(); n < nMax;)
      if (nRunning.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
};

CThreads::CThreads(size_t nMax) : m_pCount(std::make_shared<Count>(nMax)) {}

CThread CThreads::Start(std::function<void()> fn) {
  if (!m_pCount->Take()) return {};
  try {
    return CThread(std::thread([pCount = m_pCount, fn = std::move(fn)] {
      fn();
      --pCount->nRunning;
    }));
  } catch (const std::exception&) {  // no thread (or no memory for its state)
    --m_pCount->nRunning;
    return {};
  }
}

bool CThreads::Detach(std::function<void()> fn) {
  CThread t = Start(std::move(fn));
  if (!t) return false;
  t.m_thread.detach();
  return true;
}

size_t CThreads::Running() const { return m_pCount->nRunning.load(); }

size_t CThreads::Max() const { return m_pCount->nMax; }

CThreads& CThreads::Default() {
  static CThreads threads;
  return threads;
}

}  // namespace veltroy
