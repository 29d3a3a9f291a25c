#include "install/loop_worker.h"

namespace veltroy {

void CLoopWorker::Start(std::function<void()> work, std::function<void()> done) {
  Cancel();
  m_done = std::move(done);
  m_bBusy = true;
  const uint64_t nSerial = ++m_nSerial;
  std::weak_ptr<int> life = m_pLife;
  // Runs on the loop thread: destruction happens there too, so the check
  // and the call cannot be overtaken.
  auto report = [this, life, nSerial] {
    if (!life.expired()) Finished(nSerial);
  };
  auto pWork = std::make_shared<std::function<void()>>(std::move(work));
  m_thread = m_threads.Start([this, pWork, report] {
    (*pWork)();
    m_loop.PostFromThread(report);
  });
  if (!m_thread) {
    // No thread to be had: the loop is held while the work runs, as it
    // always was before.
    (*pWork)();
    m_loop.Post(report);
  }
}

void CLoopWorker::Finished(uint64_t nSerial) {
  if (nSerial != m_nSerial || !m_bBusy) return;
  // The work has returned; its thread ends right after the post.
  m_thread.Join();
  m_bBusy = false;
  std::function<void()> done = std::move(m_done);
  m_done = nullptr;
  if (done) done();
}

void CLoopWorker::Cancel() {
  m_thread.Join();
  m_bBusy = false;
  m_done = nullptr;
  ++m_nSerial;
}

}  // namespace veltroy
