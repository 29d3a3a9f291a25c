// Group commit on the event loops: every loop drives PostgreSQL
// connections of its own in non-blocking mode. Reports wait in one queue
// shared by all loops; a connection that is free, on whichever loop, takes
// everything waiting (up to a batch) as one statement, so a commit carries as
// many reports as have gathered. When its result comes in, that loop answers
// the reports it read itself at once, and hands each other loop its share in
// one call: threads change once per batch and loop, never per report.
//
// While every connection has a batch in flight, new reports gather. A
// connection that breaks answers its batch Unavailable and is made anew in
// the background, with a growing pause between attempts; while no connection
// is up or being made, reports are answered Unavailable at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stats_loop.h"
#include "stats_store.h"

namespace veltroy::stats {

class CPgLoopWriter;

// The reports waiting for a batch, shared by the writers of every loop.
class CPgQueue {
 public:
  explicit CPgQueue(size_t nMaxQueued) : m_nMaxQueued(nMaxQueued) {}
  CPgQueue(const CPgQueue&) = delete;
  CPgQueue& operator=(const CPgQueue&) = delete;

 private:
  friend class CPgLoopWriter;
  struct Item {
    StoredReport report;
    CPgLoopWriter* pFrom = nullptr;  // the writer of the loop that answers it
    std::function<void(StoreResult)> done;
  };
  const size_t m_nMaxQueued;
  std::mutex m_mutex;
  std::deque<Item> m_items;
  bool m_bDraining = false;
  std::vector<CPgLoopWriter*> m_writers;  // registered before the loops run
  int m_nComing = 0;                      // connections of all writers that are up or being made
};

class CPgLoopWriter {
 public:
  // Called once per report on the thread of the loop that submitted it, after its batch committed or failed.
  using Done = std::function<void(StoreResult result)>;

  // Construct before the loops run; strUri as for OpenPostgresStore.
  // Connects before it returns (a connection that cannot be made now is
  // made in the background). A writer of no connections only hands its
  // loop's reports to the others and answers them.
  CPgLoopWriter(CPgQueue& queue, CEventLoop& loop, std::string strUri, unsigned nConnections, size_t nMaxBatch);
  // Loop thread, or once the loops have ended. Reports still waiting are dropped unanswered: drain first.
  ~CPgLoopWriter();
  CPgLoopWriter(const CPgLoopWriter&) = delete;
  CPgLoopWriter& operator=(const CPgLoopWriter&) = delete;

  // Loop thread. False (and done is not called) when the queue is full, the
  // database is away with no connection being made, or the writers drain:
  // the caller answers "try later".
  bool Submit(StoredReport report, Done done);
  // Loop thread: the queue refuses new reports from now on; onIdle is
  // called once nothing waits and none of this loop's batches is in flight.
  void Drain(std::function<void()> onIdle);

  struct Link;

 private:
  using Clock = CEventLoop::Clock;
  using Item = CPgQueue::Item;
  enum class LinkState { Down, Connecting, Preparing, Ready, Busy };

  Clock::time_point Turn();
  void ConnectNow(Link& link);  // blocking: at start only
  void StartConnect(Link& link);
  void SetState(Link& link, LinkState state);
  void OnSocket(Link& link, uint32_t nEvents);
  void ContinueConnect(Link& link);
  void OnResults(Link& link);
  void Send(Link& link, std::vector<Item> items);
  void Flush(Link& link);
  void WatchSocket(Link& link, bool bWrite);
  // The connection is lost: its batch is answered r, and it is made anew after a pause.
  void Broken(Link& link, StoreResult r, const std::string& strWhy);
  // Answers each report on its own loop: this loop's at once, the others' posted to their loops.
  void Finish(std::vector<Item>& items, StoreResult r);
  void CheckIdle();

  CPgQueue& m_queue;
  CEventLoop& m_loop;
  const std::string m_strUri;
  const size_t m_nMaxBatch;
  std::vector<std::unique_ptr<Link>> m_links;
  int m_nReady = 0;  // links with nothing in flight; guarded by the queue's mutex
  std::function<void()> m_onIdle;
};

}  // namespace veltroy::stats
