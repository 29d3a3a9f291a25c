// Group commit: reports wait in a queue; writer threads store whatever has
// gathered in one transaction and only then tell each report how it went, so
// an answer of 200 still means "stored".
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "stats_store.h"

namespace veltroy::stats {

class CBatchWriter {
 public:
  // Called once per report on a writer thread, after its batch committed or failed.
  using Done = std::function<void(StoreResult result)>;

  CBatchWriter(CReportStore& store, unsigned nWriters, size_t nMaxBatch, size_t nMaxQueued);
  ~CBatchWriter();  // stores what is queued, then joins
  CBatchWriter(const CBatchWriter&) = delete;
  CBatchWriter& operator=(const CBatchWriter&) = delete;

  // Queues a report. False (and done is not called) when the queue is full or
  // the writer stops: the caller answers "try later".
  bool Submit(StoredReport report, Done done);
  void Stop();

 private:
  struct Item {
    StoredReport report;
    Done done;
  };
  void Run();

  CReportStore& m_store;
  const size_t m_nMaxBatch, m_nMaxQueued;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Item> m_queue;
  bool m_bStop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace veltroy::stats
