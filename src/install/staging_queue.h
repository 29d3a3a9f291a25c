// Small staged files written off the receiving thread. A release of many
// small files spends most of its reception creating, writing and renaming
// them; handed over whole once their content is checked, they are written
// into the staging area (platform/staging.h) by writer threads of their own
// while the next replies arrive, through the same writer (".part", then the
// plain name) as every other staged file.
//
// Bounded: Put waits while kMaxQueuedBytes (or kMaxQueuedFiles) are handed
// over and not yet written, so memory stays bounded, a slow disk slows the
// reception as before, and the wait for the rest (Wait, once the last file
// is in) stays short. The first failure is reported once, through the
// callback (on a writer thread), and answered by every later Put and by
// Wait; nothing more is written after it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/staging.h"
#include "platform/threads.h"

namespace veltroy {

class CStagingQueue {
 public:
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  static constexpr size_t kMaxQueuedFiles = 256;
  // Writers at work at once: one creates or renames (the area's directory
  // takes one such change at a time) while another writes.
  static constexpr size_t kWriters = 2;

  // fnFailed(strName, nErrno): the first staged file that could not be
  // written, with the system's error number.
  using FailedFn = std::function<void(const std::string& strName, int nErrno)>;
  // pThreads: where the writers run (null: the default owner).
  CStagingQueue(CStagingArea& area, FailedFn fnFailed, CThreads* pThreads = nullptr);
  // Drops what is not written yet; waits for the files being written.
  ~CStagingQueue();
  CStagingQueue(const CStagingQueue&) = delete;
  CStagingQueue& operator=(const CStagingQueue&) = delete;

  // The whole content of the staged file strName; waits while the queue is
  // full. false once a write failed (content is then dropped). Without a
  // thread to be had, the file is written here.
  bool Put(std::string strName, std::vector<uint8_t> content);
  // Waits until everything handed over is written; false when a write failed.
  bool Wait();
  bool Failed() const;

 private:
  struct Job {
    std::string strName;
    std::vector<uint8_t> content;
  };
  // Writes one file; false with the system's error number when it could not be.
  bool Write(const Job& job, int& nErrno);
  void Fail(const std::string& strName, int nErrno);
  void Work();

  CStagingArea& m_area;
  FailedFn m_fnFailed;
  mutable std::mutex m_m;
  std::condition_variable m_toWriters, m_toFeeder;
  std::deque<Job> m_jobs;
  size_t m_nBytes = 0;  // of the files handed over and not yet written
  size_t m_nFiles = 0;
  bool m_bFailed = false;
  bool m_bStopping = false;
  CThreads& m_threads;
  std::vector<CThread> m_writers;
};

}  // namespace veltroy
