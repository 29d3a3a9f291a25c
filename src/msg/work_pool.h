// A few worker threads for work that splits into
// independent parts (deciphering a large piece of a CBC payload). Post hands
// a job's parts out to the workers and returns at once; the job's handle
// waits for them, doing itself the parts no worker has taken yet, so a
// waiter is never held by a busy or absent pool longer than the work
// itself. Jobs are taken in the order they were posted. Run is Post and
// wait. The workers start with the first job that can use them and stop
// when the pool is destroyed (after the jobs they took).
//
// The application makes its pool (app/threads.h) and hands it to whoever
// splits work; Shared() is the pool of callers that were given none.
//
// Jobs may be posted from any thread and from inside a part. Parts must not
// throw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace veltroy {

class CWorkPool {
 public:
  // At most this many threads work on one job, a waiting caller included.
  static constexpr size_t kMaxWidth = 16;

  // nWidth: threads that take part in a job, a waiting caller included
  // (0: one per core; at most kMaxWidth).
  explicit CWorkPool(size_t nWidth = 0);

  // The pool of callers that were given none.
  static CWorkPool& Shared();

  // Threads that take part in a job, a waiting caller included (1: no
  // workers).
  size_t Width();

  struct Job;
  // A posted job. Waiting (or destroying the handle, which waits) returns
  // once every part has run; until then what the parts use must stay alive.
  class CJob {
   public:
    CJob() = default;  // a job of no parts, done
    explicit CJob(std::shared_ptr<Job> p) : m_p(std::move(p)) {}
    ~CJob() { Wait(); }
    CJob(CJob&&) noexcept = default;
    CJob& operator=(CJob&& o) noexcept {
      if (this != &o) {
        Wait();
        m_p = std::move(o.m_p);
      }
      return *this;
    }
    CJob(const CJob&) = delete;
    CJob& operator=(const CJob&) = delete;

    bool Done() const;
    void Wait();

   private:
    std::shared_ptr<Job> m_p;
  };

  // fnPart(0) .. fnPart(nParts - 1), each once, on the workers (or on the
  // waiter). Throws std::bad_alloc when the job cannot be recorded (nothing
  // runs then).
  CJob Post(size_t nParts, std::function<void(size_t)> fnPart);

  // fnPart(0) .. fnPart(nParts - 1), each once, some on other threads;
  // returns when all are done. Never throws (short of memory, the caller
  // does every part).
  void Run(size_t nParts, const std::function<void(size_t)>& fnPart);

  ~CWorkPool();
  CWorkPool(const CWorkPool&) = delete;
  CWorkPool& operator=(const CWorkPool&) = delete;

 private:
  struct State;
  State& Started();

  size_t m_nWidth;
  std::once_flag m_started;
  std::unique_ptr<State> m_pState;  // made on first use
};

}  // namespace veltroy
