// Blocking work (the durable commit of an install, say) run off the loop
// thread, so that the window keeps painting and answering while it runs;
// what follows it runs back on the loop.
//
// One piece of work at a time. The work must not throw and must touch
// nothing the loop thread changes while it runs; its continuation may touch
// anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/event_loop.h"
#include "platform/threads.h"

namespace veltroy {

class CLoopWorker {
 public:
  // pThreads: where the work runs (null: the default owner).
  explicit CLoopWorker(IEventLoop& loop, CThreads* pThreads = nullptr) : m_loop(loop), m_threads(ThreadsOr(pThreads)) {}
  // Waits for the work that runs; its continuation is then never called.
  ~CLoopWorker() { Cancel(); }
  CLoopWorker(const CLoopWorker&) = delete;
  CLoopWorker& operator=(const CLoopWorker&) = delete;

  // Runs work on a thread of its own and then done on the loop (called from
  // a loop handler, never while Busy). Without a thread the work runs here
  // and done is posted to the loop as it would have been.
  void Start(std::function<void()> work, std::function<void()> done);
  // From Start until done is called (or Cancel).
  bool Busy() const { return m_bBusy; }
  // Waits until the running work has returned and drops its continuation:
  // after this, nothing of the work runs any more. Harmless when idle.
  void Cancel();

 private:
  // Delivered on the loop once the work has returned.
  void Finished(uint64_t nSerial);

  IEventLoop& m_loop;
  CThreads& m_threads;
  CThread m_thread;
  std::function<void()> m_done;
  bool m_bBusy = false;
  uint64_t m_nSerial = 0;  // tells a cancelled work's late report from the current one
  // Lets a report that arrives after destruction see that we are gone.
  std::shared_ptr<int> m_pLife = std::make_shared<int>(0);
};

}  // namespace veltroy
