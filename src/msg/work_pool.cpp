#include "msg/work_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace veltroy {

// A job's parts are claimed one by one, by workers and by its waiter alike.
struct CWorkPool::Job {
  Job(size_t n, std::function<void(size_t)> f) : fn(std::move(f)), nParts(n) {}

  const std::function<void(size_t)> fn;
  const size_t nParts;
  std::atomic<size_t> nNext{0};
  std::atomic<size_t> nFinished{0};
  std::mutex m;
  std::condition_variable done;

  bool Claimed() const { return nNext.load() >= nParts; }
  bool Finished() const { return nFinished.load() == nParts; }

  // Runs parts of this job until none is left unclaimed.
  void Drain() {
    for (size_t i = nNext.fetch_add(1); i < nParts; i = nNext.fetch_add(1)) {
      fn(i);
      if (nFinished.fetch_add(1) + 1 == nParts) {
        // Under the lock: a waiter that saw the job unfinished is waiting.
        std::lock_guard lock(m);
        done.notify_all();
      }
    }
  }
};

struct CWorkPool::State {
  std::mutex m;
  std::condition_variable wake;
  std::vector<std::thread> threads;
  bool bStopping = false;
  std::deque<std::shared_ptr<Job>> queue;  // posted, oldest first
  size_t nIdle = 0;                        // workers waiting for a job

  void Work() {
    std::unique_lock lock(m);
    for (;;) {
      while (!queue.empty() && queue.front()->Claimed()) queue.pop_front();
      if (bStopping) return;
      if (queue.empty()) {
        ++nIdle;
        wake.wait(lock);
        --nIdle;
        continue;
      }
      // Held here: the job lives until this worker's part is done, even if
      // its waiter returns meanwhile.
      std::shared_ptr<Job> job = queue.front();
      // Post wakes one worker; each one woken wakes the next while parts
      // are left, so the poster is not held waking them all.
      if (nIdle > 0 && job->nParts - std::min(job->nParts, job->nNext.load()) > 1) wake.notify_one();
      lock.unlock();
      job->Drain();
      job.reset();
      lock.lock();
    }
  }
};

bool CWorkPool::CJob::Done() const { return !m_p || m_p->Finished(); }

void CWorkPool::CJob::Wait() {
  if (!m_p) return;
  m_p->Drain();
  {
    std::unique_lock lock(m_p->m);
    m_p->done.wait(lock, [&] { return m_p->Finished(); });
  }
  m_p.reset();
}

CWorkPool::CWorkPool(size_t nWidth) : m_nWidth(nWidth) {}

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
  std::call_once(m_started, [this] {
    auto state = std::make_unique<State>();
    const size_t nCores = std::max(1u, std::thread::hardware_concurrency());
    const size_t nWorkers = std::min(m_nWidth != 0 ? m_nWidth : nCores, kMaxWidth) - 1;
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

CWorkPool::CJob CWorkPool::Post(size_t nParts, std::function<void(size_t)> fnPart) {
  State& s = Started();
  auto job = std::make_shared<Job>(nParts, std::move(fnPart));
  if (s.threads.empty() || nParts == 0) return CJob(std::move(job));  // the waiter does it all
  {
    std::lock_guard lock(s.m);
    s.queue.push_back(job);
  }
  s.wake.notify_one();
  return CJob(std::move(job));
}

void CWorkPool::Run(size_t nParts, const std::function<void(size_t)>& fnPart) {
  if (nParts > 1 && Width() > 1) {
    try {
      // A reference to fnPart: small enough for std::function to hold
      // without allocating.
      Post(nParts, [&fnPart](size_t i) { fnPart(i); }).Wait();
      return;
    } catch (const std::bad_alloc&) {
      // Nothing was posted: every part is done here.
    }
  }
  for (size_t i = 0; i < nParts; ++i) fnPart(i);
}

}  // namespace veltroy
