#include "stats_batch.h"

#include "common/log.h"

namespace veltroy::stats {

CBatchWriter::CBatchWriter(CReportStore& store, unsigned nWriters, size_t nMaxBatch, size_t nMaxQueued)
    : m_store(store), m_nMaxBatch(nMaxBatch ? nMaxBatch : 1), m_nMaxQueued(nMaxQueued) {
  for (unsigned i = 0; i < (nWriters ? nWriters : 1); ++i) m_threads.emplace_back([this] { Run(); });
}

CBatchWriter::~CBatchWriter() { Stop(); }

void CBatchWriter::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_bStop = true;
  }
  m_cv.notify_all();
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
}

bool CBatchWriter::Submit(StoredReport report, Done done) {
  bool bWasEmpty;
  {
    std::lock_guard lock(m_mutex);
    if (m_bStop || m_queue.size() >= m_nMaxQueued) return false;
    bWasEmpty = m_queue.empty();
    m_queue.push_back({std::move(report), std::move(done)});
  }
  // One writer is woken for a queue that was empty; it takes everything that
  // gathers until it runs. Waking one per report would wake every idle writer
  // for a report or two each, and a wake-up costs more than the report.
  if (bWasEmpty) m_cv.notify_one();
  return true;
}

void CBatchWriter::Run() {
  std::vector<Item> items;
  std::vector<StoredReport> batch;
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_cv.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
      if (m_queue.empty()) return;  // stopping, and everything queued was handled
      size_t n = std::min(m_queue.size(), m_nMaxBatch);
      for (size_t i = 0; i < n; ++i) {
        items.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
      }
      if (!m_queue.empty()) m_cv.notify_one();  // more than a batch: the next writer starts at once
    }
    batch.clear();
    for (Item& item : items) batch.push_back(std::move(item.report));
    std::string strError;
    StoreResult r = m_store.InsertBatch(batch, strError);
    if (r != StoreResult::Ok) {
      server::LogLine("veltroy-stats: " + std::to_string(batch.size()) + " report(s) not stored: " + strError);
    }
    for (Item& item : items) item.done(r);
    items.clear();
  }
}

}  // namespace veltroy::stats
