#include "stats_pg_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.h"
#include "stats_pg_common.h"

namespace veltroy::stats {

namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kLongestRetry = std::chrono::seconds(1);

// The connect_timeout in effect (the URI's own, else ours): the non-blocking
// connect leaves it to the caller. Zero or less: no limit.
std::chrono::seconds ConnectTimeout(PGconn* pConn) {
  int nSeconds = pg::kDefaultConnectTimeoutS;
  if (PQconninfoOption* pOptions = PQconninfo(pConn)) {
    for (PQconninfoOption* p = pOptions; p->keyword; ++p) {
      if (std::string(p->keyword) == "connect_timeout" && p->val && *p->val) nSeconds = std::atoi(p->val);
    }
    PQconninfoFree(pOptions);
  }
  if (nSeconds <= 0) return std::chrono::seconds::max();
  return std::chrono::seconds(std::max(nSeconds, 2));  // libpq, too, takes 1 as 2
}

}  // namespace

struct CPgLoopWriter::Link {
  using State = LinkState;
  State state = State::Down;
  pg::Conn pConn;
  int fd = -1;  // the socket watched on the loop, or -1
  bool bWantWrite = false;
  bool bPrepared = false;
  std::vector<Item> batch;               // in flight
  StoreResult result = StoreResult::Ok;  // of the statement in flight: the first error
  std::string strError;
  Clock::time_point retryAt{};   // Down: the next attempt
  Clock::time_point deadline{};  // Connecting, Preparing: given up then
  Clock::duration backoff{};
  bool bOutage = false;  // the loss was logged; the return will be
};

CPgLoopWriter::CPgLoopWriter(CPgQueue& queue, CEventLoop& loop, std::string strUri, unsigned nConnections,
                             size_t nMaxBatch)
    : m_queue(queue), m_loop(loop), m_strUri(std::move(strUri)), m_nMaxBatch(nMaxBatch ? nMaxBatch : 1) {
  {
    std::lock_guard lock(m_queue.m_mutex);
    m_queue.m_writers.push_back(this);
  }
  for (unsigned i = 0; i < nConnections; ++i) m_links.push_back(std::make_unique<Link>());
  for (auto& pLink : m_links) ConnectNow(*pLink);
  m_loop.AddTurn([this] { return Turn(); });
}

CPgLoopWriter::~CPgLoopWriter() {
  for (auto& pLink : m_links) {
    if (pLink->fd >= 0) m_loop.Unwatch(pLink->fd);
  }
}

bool CPgLoopWriter::Submit(StoredReport report, Done done) {
  CEventLoop* pWake = nullptr;
  {
    std::lock_guard lock(m_queue.m_mutex);
    if (m_queue.m_bDraining || m_queue.m_items.size() >= m_queue.m_nMaxQueued || m_queue.m_nComing == 0) return false;
    m_queue.m_items.push_back({std::move(report), this, std::move(done)});
    // A free connection of this loop sends it on this turn; else one of
    // another loop is woken for it, unless a batch is about to go anyway.
    if (m_nReady == 0 && m_queue.m_items.size() == 1) {
      for (CPgLoopWriter* pOther : m_queue.m_writers) {
        if (pOther->m_nReady > 0) {
          pWake = &pOther->m_loop;
          break;
        }
      }
    }
  }
  if (pWake) pWake->Wake();
  return true;
}

void CPgLoopWriter::Drain(std::function<void()> onIdle) {
  {
    std::lock_guard lock(m_queue.m_mutex);
    m_queue.m_bDraining = true;
  }
  m_onIdle = std::move(onIdle);
  CheckIdle();
}

void CPgLoopWriter::CheckIdle() {
  if (!m_onIdle) return;
  {
    std::lock_guard lock(m_queue.m_mutex);
    if (!m_queue.m_bDraining || !m_queue.m_items.empty()) return;
  }
  for (auto& pLink : m_links) {
    if (pLink->state == Link::State::Busy) return;
  }
  auto onIdle = std::move(m_onIdle);
  m_onIdle = nullptr;
  onIdle();
}

void CPgLoopWriter::SetState(Link& link, LinkState state) {
  if (state == link.state) return;
  std::lock_guard lock(m_queue.m_mutex);
  m_queue.m_nComing += (state != Link::State::Down) - (link.state != Link::State::Down);
  m_nReady += (state == Link::State::Ready) - (link.state == Link::State::Ready);
  link.state = state;
}

CEventLoop::Clock::time_point CPgLoopWriter::Turn() {
  auto now = Clock::now();
  auto next = Clock::time_point::max();
  for (auto& pLink : m_links) {
    Link& link = *pLink;
    if (link.state == Link::State::Down && now >= link.retryAt) StartConnect(link);
    if (link.state == Link::State::Down) {
      next = std::min(next, link.retryAt);
    } else if (link.state == Link::State::Connecting || link.state == Link::State::Preparing) {
      if (now >= link.deadline) {
        Broken(link, StoreResult::Unavailable, "the connection timed out");
        next = std::min(next, link.retryAt);
      } else {
        next = std::min(next, link.deadline);
      }
    }
  }
  for (auto& pLink : m_links) {
    if (pLink->state != Link::State::Ready) continue;
    std::vector<Item> items;
    {
      std::lock_guard lock(m_queue.m_mutex);
      size_t n = std::min(m_queue.m_items.size(), m_nMaxBatch);
      if (n == 0) break;
      items.assign(std::make_move_iterator(m_queue.m_items.begin()),
                   std::make_move_iterator(m_queue.m_items.begin() + static_cast<std::ptrdiff_t>(n)));
      m_queue.m_items.erase(m_queue.m_items.begin(), m_queue.m_items.begin() + static_cast<std::ptrdiff_t>(n));
    }
    Send(*pLink, std::move(items));
  }
  std::vector<Item> refused;
  {
    std::lock_guard lock(m_queue.m_mutex);
    if (m_queue.m_nComing == 0 && !m_queue.m_items.empty()) {
      // Nothing to store them with for now: answered at once rather than held.
      refused.assign(std::make_move_iterator(m_queue.m_items.begin()), std::make_move_iterator(m_queue.m_items.end()));
      m_queue.m_items.clear();
    }
  }
  Finish(refused, StoreResult::Unavailable);
  CheckIdle();
  return next;
}

void CPgLoopWriter::ConnectNow(Link& link) {
  // At start the connections are made before the first report comes, so
  // that it does not wait for a server process to start; one that fails
  // is made later in the background.
  pg::ConnectParams params(m_strUri);
  link.pConn.reset(PQconnectdbParams(params.keys.data(), params.values.data(), 1));
  PGconn* pConn = link.pConn.get();
  if (pConn && PQstatus(pConn) == CONNECTION_OK) {
    PQsetNoticeProcessor(
        pConn, [](void*, const char*) {}, nullptr);
    pg::Result pRes(PQprepare(pConn, pg::kInsertName, pg::kInsertSql, 0, nullptr));
    link.bPrepared = PQresultStatus(pRes.get()) == PGRES_COMMAND_OK;
    if (PQstatus(pConn) == CONNECTION_OK && PQsetnonblocking(pConn, 1) == 0) {
      SetState(link, Link::State::Ready);
      WatchSocket(link, false);
      return;
    }
  }
  SetState(link, Link::State::Connecting);  // so that Broken counts it as a failed attempt
  Broken(link, StoreResult::Unavailable, pConn ? pg::Trimmed(PQerrorMessage(pConn)) : "out of memory");
}

void CPgLoopWriter::StartConnect(Link& link) {
  pg::ConnectParams params(m_strUri);
  link.pConn.reset(PQconnectStartParams(params.keys.data(), params.values.data(), 1));
  if (!link.pConn || PQstatus(link.pConn.get()) == CONNECTION_BAD) {
    SetState(link, Link::State::Connecting);  // so that Broken counts it as a failed attempt
    Broken(link, StoreResult::Unavailable,
           link.pConn ? pg::Trimmed(PQerrorMessage(link.pConn.get())) : "out of memory");
    return;
  }
  PQsetNoticeProcessor(
      link.pConn.get(), [](void*, const char*) {}, nullptr);
  SetState(link, Link::State::Connecting);
  link.bPrepared = false;
  auto timeout = ConnectTimeout(link.pConn.get());
  link.deadline = timeout == std::chrono::seconds::max() ? Clock::time_point::max() : Clock::now() + timeout;
  WatchSocket(link, true);  // the first poll waits until the socket can be written
}

void CPgLoopWriter::WatchSocket(Link& link, bool bWrite) {
  int fd = PQsocket(link.pConn.get());
  if (fd != link.fd && link.fd >= 0) {
    m_loop.Unwatch(link.fd);  // libpq moved to another socket (the next address of the host)
    link.fd = -1;
  }
  if (fd < 0) {
    Broken(link, StoreResult::Unavailable, "the connection has no socket");
    return;
  }
  if (fd == link.fd && bWrite == link.bWantWrite) return;
  uint32_t nEvents = EPOLLIN | (bWrite ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  if (!m_loop.Watch(fd, nEvents, [this, pLink = &link](uint32_t n) { OnSocket(*pLink, n); })) {
    Broken(link, StoreResult::Unavailable, "the connection's socket cannot be watched");
    return;
  }
  link.fd = fd;
  link.bWantWrite = bWrite;
}

void CPgLoopWriter::OnSocket(Link& link, uint32_t nEvents) {
  switch (link.state) {
    case Link::State::Connecting:
      ContinueConnect(link);
      return;
    case Link::State::Preparing:
    case Link::State::Busy:
      if (nEvents & EPOLLOUT) Flush(link);
      if (link.state != Link::State::Down && (nEvents & (EPOLLIN | EPOLLERR | EPOLLHUP))) OnResults(link);
      return;
    case Link::State::Ready:
      // Nothing is asked: the server says goodbye (a shutdown) or reports a parameter.
      if (!PQconsumeInput(link.pConn.get()) || PQstatus(link.pConn.get()) == CONNECTION_BAD) {
        Broken(link, StoreResult::Unavailable, pg::Trimmed(PQerrorMessage(link.pConn.get())));
      }
      return;
    case Link::State::Down:
      return;
  }
}

void CPgLoopWriter::ContinueConnect(Link& link) {
  PGconn* pConn = link.pConn.get();
  switch (PQconnectPoll(pConn)) {
    case PGRES_POLLING_READING:
      WatchSocket(link, false);
      return;
    case PGRES_POLLING_WRITING:
      WatchSocket(link, true);
      return;
    case PGRES_POLLING_OK:
      break;
    default:
      Broken(link, StoreResult::Unavailable, pg::Trimmed(PQerrorMessage(pConn)));
      return;
  }
  if (PQsetnonblocking(pConn, 1) != 0 || !PQsendPrepare(pConn, pg::kInsertName, pg::kInsertSql, 0, nullptr)) {
    Broken(link, StoreResult::Unavailable, pg::Trimmed(PQerrorMessage(pConn)));
    return;
  }
  SetState(link, Link::State::Preparing);
  link.result = StoreResult::Ok;
  Flush(link);
}

void CPgLoopWriter::Flush(Link& link) {
  int r = PQflush(link.pConn.get());
  if (r < 0) {
    Broken(link, StoreResult::Unavailable, pg::Trimmed(PQerrorMessage(link.pConn.get())));
    return;
  }
  WatchSocket(link, r == 1);
}

void CPgLoopWriter::Send(Link& link, std::vector<Item> items) {
  std::vector<StoredReport> reports;
  reports.reserve(items.size());
  for (Item& item : items) reports.push_back(std::move(item.report));
  link.batch = std::move(items);
  // One statement in its own implicit transaction: its result arrives once
  // the commit is flushed (as the server's synchronous_commit has it).
  pg::InsertParams params(reports);
  PGconn* pConn = link.pConn.get();
  int bSent = link.bPrepared ? PQsendQueryPrepared(pConn, pg::kInsertName, pg::kInsertColumns, params.values.data(),
                                                   nullptr, nullptr, 0)
                             : PQsendQueryParams(pConn, pg::kInsertSql, pg::kInsertColumns, nullptr,
                                                 params.values.data(), nullptr, nullptr, 0);
  SetState(link, Link::State::Busy);
  link.result = StoreResult::Ok;
  link.strError.clear();
  if (!bSent) {
    Broken(link, StoreResult::Unavailable, "storing reports: " + pg::Trimmed(PQerrorMessage(pConn)));
    return;
  }
  Flush(link);
}

void CPgLoopWriter::OnResults(Link& link) {
  PGconn* pConn = link.pConn.get();
  if (!PQconsumeInput(pConn)) {
    Broken(link, StoreResult::Unavailable, "storing reports: " + pg::Trimmed(PQerrorMessage(pConn)));
    return;
  }
  while (!PQisBusy(pConn)) {
    pg::Result pRes(PQgetResult(pConn));
    if (pRes) {
      if (!pg::IsOk(pRes.get()) && link.result == StoreResult::Ok) {
        link.result = pg::Classify(pConn, pRes.get());
        link.strError = pg::Trimmed(PQresultErrorMessage(pRes.get()));
      }
      continue;
    }
    // The statement is over (for the insert: committed, or not at all).
    if (PQstatus(pConn) == CONNECTION_BAD) {
      Broken(link, StoreResult::Unavailable, "storing reports: " + pg::Trimmed(PQerrorMessage(pConn)));
      return;
    }
    if (link.state == Link::State::Preparing) {
      // A prepare that fails for good (the table is gone) leaves the
      // connection usable: its batches then send the statement itself and
      // fail one by one with the database's reason.
      if (link.result == StoreResult::Unavailable) {
        Broken(link, StoreResult::Unavailable, link.strError);
        return;
      }
      link.bPrepared = link.result == StoreResult::Ok;
      SetState(link, Link::State::Ready);
      link.backoff = {};
      if (link.bOutage) server::LogLine("veltroy-stats: connected to the PostgreSQL statistics database again");
      link.bOutage = false;
      return;
    }
    std::vector<Item> items = std::move(link.batch);
    link.batch.clear();
    SetState(link, Link::State::Ready);
    if (link.result != StoreResult::Ok) {
      server::LogLine("veltroy-stats: " + std::to_string(items.size()) +
                      " report(s) not stored: storing reports: " + link.strError);
    }
    Finish(items, link.result);
    CheckIdle();
    return;
  }
}

void CPgLoopWriter::Broken(Link& link, StoreResult r, const std::string& strWhy) {
  const bool bWasUp = link.state == Link::State::Ready || link.state == Link::State::Busy;
  if (link.fd >= 0) m_loop.Unwatch(link.fd);  // before the socket closes, so its number cannot be reused first
  link.fd = -1;
  link.bWantWrite = false;
  link.pConn.reset();
  SetState(link, Link::State::Down);
  // A connection that was up is made anew at once; failed attempts wait longer each time.
  if (bWasUp) {
    link.backoff = {};
  } else {
    link.backoff = link.backoff == Clock::duration{} ? Clock::duration(kFirstRetry)
                                                     : std::min<Clock::duration>(link.backoff * 2, kLongestRetry);
  }
  link.retryAt = Clock::now() + link.backoff;
  if (!link.bOutage) {
    server::LogLine("veltroy-stats: the PostgreSQL statistics database is not reachable (" + strWhy +
                    "); reports are answered 503 until it is back");
    link.bOutage = true;
  }
  std::vector<Item> items = std::move(link.batch);
  link.batch.clear();
  if (!items.empty()) {
    server::LogLine("veltroy-stats: " + std::to_string(items.size()) + " report(s) not stored: " + strWhy);
  }
  Finish(items, r);
}

void CPgLoopWriter::Finish(std::vector<Item>& items, StoreResult r) {
  std::vector<std::pair<CPgLoopWriter*, std::vector<Done>>> others;
  for (Item& item : items) {
    if (item.pFrom == this) {
      item.done(r);
      continue;
    }
    auto it = std::find_if(others.begin(), others.end(), [&](const auto& o) { return o.first == item.pFrom; });
    if (it == others.end()) it = others.insert(others.end(), {item.pFrom, {}});
    it->second.push_back(std::move(item.done));
  }
  items.clear();
  for (auto& [pWriter, dones] : others) {
    pWriter->m_loop.Post([dones = std::move(dones), r] {
      for (const Done& done : dones) done(r);
    });
  }
}

}  // namespace veltroy::stats
