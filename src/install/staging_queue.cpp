#include "install/staging_queue.h"

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

namespace veltroy {

CStagingQueue::CStagingQueue(CStagingArea& area, FailedFn fnFailed, CThreads* pThreads)
    : m_area(area), m_fnFailed(std::move(fnFailed)), m_threads(ThreadsOr(pThreads)) {}

CStagingQueue::~CStagingQueue() {
  {
    std::lock_guard lock(m_m);
    m_bStopping = true;
    for (const Job& j : m_jobs) {
      m_nBytes -= j.content.size();
      --m_nFiles;
    }
    m_jobs.clear();
  }
  m_toWriters.notify_all();
  m_writers.clear();  // joins them
}

bool CStagingQueue::Write(const Job& job, int& nErrno) {
  errno = 0;
  std::unique_ptr<CStagingArea::CWriter> w = m_area.Create(job.strName);
  const bool bOk = w && (job.content.empty() || w->Write(job.content.data(), job.content.size())) && w->Finish();
  nErrno = errno;  // before an unfinished writer removes its ".part"
  return bOk;
}

void CStagingQueue::Fail(const std::string& strName, int nErrno) {
  {
    std::lock_guard lock(m_m);
    if (m_bFailed) return;
    m_bFailed = true;
  }
  if (m_fnFailed) m_fnFailed(strName, nErrno);
}

void CStagingQueue::Work() {
  std::unique_lock lock(m_m);
  for (;;) {
    m_toWriters.wait(lock, [&] { return m_bStopping || !m_jobs.empty(); });
    if (m_jobs.empty()) return;  // stopping
    Job job = std::move(m_jobs.front());
    m_jobs.pop_front();
    if (!m_bFailed) {
      lock.unlock();
      int nErr = 0;
      if (!Write(job, nErr)) Fail(job.strName, nErr);
      lock.lock();
    }
    m_nBytes -= job.content.size();
    --m_nFiles;
    m_toFeeder.notify_all();
  }
}

bool CStagingQueue::Put(std::string strName, std::vector<uint8_t> content) {
  std::unique_lock lock(m_m);
  if (m_writers.empty()) {
    // Fewer writers, or none: then each file is written here.
    for (size_t i = 0; i < kWriters; ++i) {
      CThread t = m_threads.Start([this] { Work(); });
      if (!t) break;
      m_writers.push_back(std::move(t));
    }
  }
  Job job{std::move(strName), std::move(content)};
  if (!m_writers.empty()) {
    const size_t n = job.content.size();
    // A file larger than the bound alone waits for an empty queue.
    m_toFeeder.wait(lock, [&] {
      return m_bFailed || m_nFiles == 0 || (m_nBytes + n <= kMaxQueuedBytes && m_nFiles < kMaxQueuedFiles);
    });
    if (m_bFailed) return false;
    try {
      m_jobs.push_back(std::move(job));
      m_nBytes += n;
      ++m_nFiles;
      m_toWriters.notify_one();
      return true;
    } catch (const std::bad_alloc&) {
      // Written here instead.
    }
  }
  if (m_bFailed) return false;
  lock.unlock();
  int nErr = 0;
  if (Write(job, nErr)) return true;
  Fail(job.strName, nErr);
  return false;
}

bool CStagingQueue::Wait() {
  std::unique_lock lock(m_m);
  m_toFeeder.wait(lock, [&] { return m_nFiles == 0; });
  return !m_bFailed;
}

bool CStagingQueue::Failed() const {
  std::lock_guard lock(m_m);
  return m_bFailed;
}

}  // namespace veltroy
