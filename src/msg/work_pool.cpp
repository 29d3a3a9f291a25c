#include "msg/work_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace veltroy {

struct CWorkPool::State {
  std::mutex runMutex;  // held by the Run in progress
  std::mutex m;
  std::condition_variable wake, done;
  std::vector<std::thread> threads;
  bool bStopping = false;
  // The job in progress, set under m.
  std::atomic<uint64_t> nGeneration{0};
  const std::function<void(size_t)>* pJob = nullptr;
  size_t nParts = 0;
  std::atomic<size_t> nNext{0};
  std::atomic<size_t> nFinished{0};
  // Workers inside the job: it ends only when they are out, so none of them
  // takes a part of the next job for this one.
  std::atomic<size_t> nActive{0};

  // Takes parts of the current job until none is left.
  void Drain(const std::function<void(size_t)>& fn) {
    for (size_t i = nNext.fetch_add(1); i < nParts; i = nNext.fetch_add(1)) {
      fn(i);
      nFinished.fetch_add(1);
    }
  }

  bool JobDone() const { return nFinished.load() == nParts && nActive.load() == 0; }

  void Work() {
    uint64_t nSeen = 0;
    std::unique_lock lock(m);
    for (;;) {
      wake.wait(lock, [&] { return bStopping || (pJob != nullptr && nGeneration.load() != nSeen); });
      if (bStopping) return;
      nSeen = nGeneration.load();
      const std::function<void(size_t)>& fn = *pJob;
      nActive.fetch_add(1);
      lock.unlock();
      Drain(fn);
      lock.lock();
      if (nActive.fetch_sub(1) == 1 && nFinished.load() == nParts) done.notify_one();
    }
  }
};

CWorkPool& CWorkPool::Shared() {
  static CWorkPool pool;
  return pool;
}

CWorkPool::~CWorkPool() {
  if (!m_pState) return;
  {
    std::lock_guard lock(m_pState->m);
    m_pState->bStopping = true;
  }
  m_pState->wake.notify_all();
  for (std::thread& t : m_pState->threads) t.join();
}

CWorkPool::State& CWorkPool::Started() {
  static std::once_flag once;
  std::call_once(once, [this] {
    auto state = std::make_unique<State>();
    const size_t nCores = std::max(1u, std::thread::hardware_concurrency());
    const size_t nWorkers = std::min(nCores, kMaxWidth) - 1;
    try {
      for (size_t i = 0; i < nWorkers; ++i) state->threads.emplace_back([s = state.get()] { s->Work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: those that started do the work.
    }
    m_pState = std::move(state);
  });
  return *m_pState;
}

size_t CWorkPool::Width() { return Started().threads.size() + 1; }

void CWorkPool::Run(size_t nParts, const std::function<void(size_t)>& fnPart) {
  State& s = Started();
  std::unique_lock run(s.runMutex, std::try_to_lock);
  if (!run.owns_lock() || s.threads.empty() || nParts <= 1) {
    for (size_t i = 0; i < nParts; ++i) fnPart(i);
    return;
  }
  {
    std::lock_guard lock(s.m);
    s.pJob = &fnPart;
    s.nParts = nParts;
    s.nNext.store(0);
    s.nFinished.store(0);
    s.nGeneration.fetch_add(1);
  }
  s.wake.notify_all();
  s.Drain(fnPart);
  std::unique_lock lock(s.m);
  s.done.wait(lock, [&] { return s.JobDone(); });
  s.pJob = nullptr;
}

}  // namespace veltroy
