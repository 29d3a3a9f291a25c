// Group commit on an event loop: the reports a loop's HTTP handler gathers
// are stored over that loop's own PostgreSQL connection(s) in non-blocking
// mode, and answered by the same loop when the commit's result comes in. No
// other thread takes part, so a report costs no wake-up of a writer.
//
// While a batch is in flight on every connection, new reports gather; each
// connection takes everything gathered (up to a batch) as soon as its
// previous batch is done. A connection that breaks answers its batch
// Unavailable and is made anew in the background, with a growing pause
// between attempts; while no connection is up or being made, reports are
// answered Unavailable at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stats_loop.h"
#include "stats_store.h"

namespace veltroy::stats {

class CPgLoopWriter {
 public:
  // Called once per report on the loop thread, after its batch committed or failed.
  using Done = std::function<void(StoreResult result)>;

  // Construct before the loop runs, or on its thread; strUri as for
  // OpenPostgresStore. Connects before it returns (a connection that
  // cannot be made now is made in the background).
  CPgLoopWriter(CEventLoop& loop, std::string strUri, unsigned nConnections, size_t nMaxBatch, size_t nMaxQueued);
  // Loop thread, or once the loop has ended. Reports still waiting are dropped unanswered: drain first.
  ~CPgLoopWriter();
  CPgLoopWriter(const CPgLoopWriter&) = delete;
  CPgLoopWriter& operator=(const CPgLoopWriter&) = delete;

  // Loop thread. False (and done is not called) when the queue is full, the
  // database is away with no connection being made, or the writer drains:
  // the caller answers "try later".
  bool Submit(StoredReport report, Done done);
  // Loop thread: refuses new reports from now on, stores what waits, and
  // calls onIdle once nothing waits or is in flight.
  void Drain(std::function<void()> onIdle);

  struct Link;

 private:
  using Clock = CEventLoop::Clock;
  struct Item {
    StoredReport report;
    Done done;
  };

  Clock::time_point Turn();
  void ConnectNow(Link& link);  // blocking: at start only
  void StartConnect(Link& link);
  void OnSocket(Link& link, uint32_t nEvents);
  void ContinueConnect(Link& link);
  void OnResults(Link& link);
  void Send(Link& link);
  void Flush(Link& link);
  void WatchSocket(Link& link, bool bWrite);
  // The connection is lost: its batch is answered r, and it is made anew after a pause.
  void Broken(Link& link, StoreResult r, const std::string& strWhy);
  void Finish(std::vector<Item>& items, StoreResult r);
  bool AnyConnectionComing() const;
  void CheckIdle();

  CEventLoop& m_loop;
  const std::string m_strUri;
  const size_t m_nMaxBatch, m_nMaxQueued;
  std::vector<std::unique_ptr<Link>> m_links;
  std::deque<Item> m_pending;
  bool m_bDraining = false;
  std::function<void()> m_onIdle;
};

}  // namespace veltroy::stats
