#include "stats_dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "stats_batch.h"
#include "stats_filter.h"
#include "stats_http.h"
#include "stats_listen.h"
#include "stats_loop.h"
#include "stats_metrics.h"
#include "stats_pages.h"
#include "stats_pg_loop.h"
#include "stats_products.h"
#include "stats_report.h"
#include "stats_retention.h"
#include "stats_store.h"

namespace veltroy::stats {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
// Upper bound for one InsertBatch call: a backlog of 2,500 reports with nothing new arriving is
// taken as 1,000, 1,000 and 500.
constexpr size_t kMaxBatch = 1000;
constexpr size_t kMaxQueued = 50000;  // reports waiting for a batch; beyond it: 503
constexpr size_t kMaxPageQueue = 64;  // funnel pages waiting for the database; beyond it: 503

// Wall-clock time, not a monotonic clock: successive values can go backwards when the system clock
// is adjusted.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpResponse Page(int nStatus, const char* pszType, std::string strBody) {
  HttpResponse r;
  r.nStatus = nStatus;
  r.strContentType = pszType;
  r.strBody = std::move(strBody);
  // Every report is a page load; a cached page would be a lost report.
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  return r;
}

HttpResponse Fail(int nStatus, const char* pszTitle, const std::string& strReason) {
  HttpResponse r = Page(nStatus, kHtml, RenderErrorPage(pszTitle, strReason));
  // Every 503 built here asks the client to wait five seconds, so callers need not add the header
  // themselves.
  if (nStatus == 503) r.headers.emplace_back("Retry-After", "5");
  return r;
}

// Under systemd, LoadCredential=pgpass:FILE puts the PostgreSQL password
// file where only this service can read it; libpq finds it through
// PGPASSFILE, which an operator may also set directly.
void UseCredentialPassFile() {
  const char* pszDir = std::getenv("CREDENTIALS_DIRECTORY");
  if (std::getenv("PGPASSFILE") || !pszDir) return;
  const std::string strFile = std::string(pszDir) + "/pgpass";
  if (access(strFile.c_str(), R_OK) == 0) setenv("PGPASSFILE", strFile.c_str(), 0);
}

HttpResponse Unavailable() {
  return Fail(503, "Try again later", "The report was not stored: the database is not reachable just now.");
}

// The funnel pages read the database on one thread of their own, so a slow
// query never holds an HTTP thread.
class CPageWorker {
 public:
  CPageWorker() : m_thread([this] { Run(); }) {}
  ~CPageWorker() { Stop(); }
  bool Post(std::function<void()> task) {
    {
      std::lock_guard lock(m_mutex);
      // A running task has already left the queue, so one page in progress plus 64 waiting is the
      // most held at a time.
      if (m_bStop || m_tasks.size() >= kMaxPageQueue) return false;
      m_tasks.push_back(std::move(task));
    }
    m_cv.notify_one();
    return true;
  }
  void Stop() {
    {
      std::lock_guard lock(m_mutex);
      m_bStop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run() {
    for (;;) {
      // Declared inside the loop so that the finished task, with the reply and filter it captured,
      // is released before the next wait.
      std::function<void()> task;
      {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bStop || !m_tasks.empty(); });
        // An empty queue after the wait means stopping. Tasks still queued at Stop are run first,
        // so each accepted page request is answered.
        if (m_tasks.empty()) return;
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      // Runs with the mutex released, so Post does not wait behind a slow query.
      task();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_tasks;
  bool m_bStop = false;
  // Declared last because the thread starts during construction and uses the mutex, condition
  // variable, queue and flag at once.
  std::thread m_thread;
};

}  // namespace

struct CStatsDispatcher::Impl {
  std::unique_ptr<CReportStore> pStore;
  // Replaced whole by a reload; the page worker reads the one it took.
  std::mutex productsMutex;
  std::shared_ptr<const ProductNames> pProducts = std::make_shared<ProductNames>();
  CStatsMetrics metrics;

  std::shared_ptr<const ProductNames> Products() {
    std::lock_guard lock(productsMutex);
    return pProducts;
  }
  std::unique_ptr<CBatchWriter> pWriter;  // SQLite: one writer thread behind every loop
  std::unique_ptr<CPageWorker> pPages;
  std::unique_ptr<CRetention> pRetention;
  std::unique_ptr<CPgQueue> pPgQueue;  // PostgreSQL: the reports waiting, shared by the loops' writers
  std::unique_ptr<CHttpServer> pHttp;
  // PostgreSQL: one writer per HTTP loop, driven by that loop; destroyed
  // before the loops and the queue are (declared after them).
  std::vector<std::unique_ptr<CPgLoopWriter>> loopWriters;
  std::mutex stopMutex;
  bool bStopped = false;

  void OnReport(const HttpRequest& req, const HttpReply& reply) {
    QueryParams params;
    ParseQueryString(req.strQuery, params);
    InstallReport report;
    std::string strReason;
    if (!ParseReport(params, report, strReason)) {
      // The reason names a field, never the input, so the log line cannot be forged.
      server::LogLine(server::ELogLevel::kWarning,
                      "veltroy-stats: refused a report from " + req.strPeer + ": " + strReason);
      ++metrics.nReportsRefused;
      reply(Fail(400, "Bad report", strReason));
      return;
    }
    StoredReport stored;
    stored.bTestBuild = IsTestBuildName(report.strExeName);
    stored.report = report;
    stored.nReceivedMs = NowMs();
    stored.strPeer = req.strPeer;
    // The page is made here, before the report waits for its batch, so that
    // the writer, which answers a whole batch in turn, only hands it over.
    HttpResponse ok = Page(200, kHtml, RenderReportPage(report));
    const auto tArrived = std::chrono::steady_clock::now();
    auto done = [this, reply, ok = std::move(ok), tArrived](StoreResult r) mutable {
      if (r == StoreResult::Ok) {
        ++metrics.nReportsStored;
        metrics.ObserveStore(std::chrono::duration<double>(std::chrono::steady_clock::now() - tArrived).count());
        reply(std::move(ok));
      } else if (r == StoreResult::Unavailable) {
        reply(Unavailable());
      } else {
        ++metrics.nStoreFailures;
        reply(Fail(500, "Server error", "The report could not be stored; please try again later."));
      }
    };
    // PostgreSQL: stored and answered by this loop; SQLite: by the writer thread.
    bool bQueued = loopWriters.empty() ? pWriter->Submit(std::move(stored), std::move(done))
                                       : loopWriters.at(req.nLoop)->Submit(std::move(stored), std::move(done));
    if (!bQueued) reply(Unavailable());
  }

  void OnStats(const HttpRequest& req, const HttpReply& reply, bool bJson) {
    QueryParams params;
    ParseQueryString(req.strQuery, params);
    FunnelFilter filter;
    std::string strReason;
    if (!ParseFunnelFilter(params, filter, strReason)) {
      if (bJson) return reply(Fail(400, "Bad filter", strReason));
      // The page shows the form again, with what was typed and why it was not taken.
      FilterTexts typed;
      auto take = [&](const char* pszKey, std::string& strOut) {
        auto it = params.find(pszKey);
        if (it != params.end()) strOut = it->second;
      };
      take("from", typed.strFrom);
      take("to", typed.strTo);
      take("gid", typed.strGroup);
      take("pid", typed.strProduct);
      take("channelid", typed.strChannel);
      return reply(Page(400, kHtml, RenderFilterErrorPage(typed, strReason)));
    }
    bool bPosted = pPages->Post([this, reply, filter, bJson] {
      FunnelView view;
      std::string strError;
      StoreResult r = pStore->Query(filter, view, strError);
      if (r != StoreResult::Ok) {
        server::LogLine("veltroy-stats: " + strError);
        reply(Fail(r == StoreResult::Unavailable ? 503 : 500, "Server error",
                   "The statistics could not be read; please try again later."));
        return;
      }
      const auto pNames = Products();
      ++metrics.nPagesServed;
      reply(bJson ? Page(200, "application/json; charset=utf-8", RenderStatsJson(view, *pNames))
                  : Page(200, kHtml, RenderStatsPage(view, filter, *pNames)));
    });
    if (!bPosted) reply(Fail(503, "Busy", "Too many funnel pages are being prepared; please try again shortly."));
  }

  // 200 when the database answers a query, 503 otherwise.
  void OnHealth(const HttpReply& reply) {
    bool bPosted = pPages->Post([this, reply] {
      std::string strError;
      const auto t0 = std::chrono::steady_clock::now();
      const StoreResult r = pStore->Ping(strError);
      metrics.nPingMicros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (r == StoreResult::Ok) return reply(Page(200, "text/plain; charset=utf-8", "ok\n"));
      server::LogLine(server::ELogLevel::kWarning, "veltroy-stats: health check: " + strError);
      reply(Page(503, "text/plain; charset=utf-8", "the database does not answer\n"));
    });
    if (!bPosted) reply(Page(503, "text/plain; charset=utf-8", "busy\n"));
  }

  void Handle(const HttpRequest& req, const HttpReply& rawReply) {
    // Every 503, whatever its cause, is counted.
    HttpReply reply = [this, rawReply](HttpResponse r) {
      if (r.nStatus == 503) ++metrics.nUnavailable;
      rawReply(std::move(r));
    };
    enum { kNone, kReport, kStats, kJson, kHealth, kMetrics } route = kNone;
    if (req.strPath == "/dispatcher/") route = kReport;
    if (req.strPath == "/stats") route = kStats;
    if (req.strPath == "/stats.json") route = kJson;
    if (req.strPath == "/healthz") route = kHealth;
    if (req.strPath == "/metrics") route = kMetrics;
    if (route == kNone) {
      reply(Fail(404, "Not found", "There is no page here. Reports go to /dispatcher/, the funnel is at /stats."));
      return;
    }
    if (req.strMethod != "GET" && req.strMethod != "HEAD") {
      HttpResponse r = Fail(405, "Method not allowed", "Only GET is served here.");
      r.headers.emplace_back("Allow", "GET, HEAD");
      reply(std::move(r));
      return;
    }
    if (route == kReport) {
      OnReport(req, reply);
    } else if (route == kHealth) {
      OnHealth(reply);
    } else if (route == kMetrics) {
      reply(Page(200, "text/plain; version=0.0.4; charset=utf-8", metrics.Render()));
    } else {
      OnStats(req, reply, route == kJson);
    }
  }
};

CStatsDispatcher::CStatsDispatcher(std::unique_ptr<Impl> pImpl) : m_pImpl(std::move(pImpl)) {}
CStatsDispatcher::~CStatsDispatcher() { Stop(); }

std::unique_ptr<CStatsDispatcher> CStatsDispatcher::Start(const DispatcherOptions& opts, std::string& strError) {
  ListenAddress addr;
  if (!ParseListenAddress(opts.strListen, addr, strError)) return nullptr;
  auto pImpl = std::make_unique<Impl>();
  UseCredentialPassFile();
  if (!opts.strProductsFile.empty()) {
    auto pNames = std::make_shared<ProductNames>();
    if (!LoadProductNames(opts.strProductsFile, *pNames, strError)) return nullptr;
    pImpl->pProducts = std::move(pNames);
  }
  pImpl->pStore = OpenReportStore(opts.strDb, strError);
  if (!pImpl->pStore) return nullptr;
  const bool bPostgres = IsPostgresSpec(opts.strDb);
  if (!bPostgres)
    pImpl->pWriter =
        std::make_unique<CBatchWriter>(*pImpl->pStore, opts.nWriters ? opts.nWriters : 1u, kMaxBatch, kMaxQueued);
  pImpl->pPages = std::make_unique<CPageWorker>();
  {
    Impl* p = pImpl.get();
    pImpl->pRetention =
        std::make_unique<CRetention>(*pImpl->pStore, opts.nRetainDays, [p](uint64_t n) { p->metrics.nPruned += n; });
  }

  HttpLimits limits;
  limits.nThreads = opts.nThreads ? opts.nThreads : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  limits.nMaxPerClient = opts.nMaxPerClient;
  limits.nIdleTimeoutS = opts.nIdleTimeoutS;
  Impl* p = pImpl.get();
  LoopSetup setup;
  if (bPostgres) {
    pImpl->pPgQueue = std::make_unique<CPgQueue>(kMaxQueued);
    // The connections are spread over the loops (the first loops get one more).
    const unsigned nConnections = opts.nWriters ? opts.nWriters : 4u, nLoops = limits.nThreads;
    setup = [p, &opts, nConnections, nLoops](unsigned nLoop, CEventLoop& loop) {
      unsigned nMine = nConnections / nLoops + (nLoop < nConnections % nLoops ? 1 : 0);
      p->loopWriters.push_back(std::make_unique<CPgLoopWriter>(*p->pPgQueue, loop, opts.strDb, nMine, kMaxBatch));
    };
  }
  pImpl->pHttp = CHttpServer::Start(
      addr.strHost, addr.nPort, limits, [p](const HttpRequest& req, HttpReply reply) { p->Handle(req, reply); },
      strError, setup);
  if (!pImpl->pHttp) {
    strError = "cannot listen on " + opts.strListen + ": " + strError;
    return nullptr;
  }
  return std::unique_ptr<CStatsDispatcher>(new CStatsDispatcher(std::move(pImpl)));
}

void CStatsDispatcher::Stop() {
  if (!m_pImpl) return;
  std::lock_guard lock(m_pImpl->stopMutex);
  if (m_pImpl->bStopped) return;
  m_pImpl->bStopped = true;
  // New connections are refused; every report already queued is stored and
  // answered; only then do the connections close.
  m_pImpl->pHttp->StopAccepting();
  for (unsigned i = 0; i < m_pImpl->loopWriters.size(); ++i) {
    CPgLoopWriter* pLoopWriter = m_pImpl->loopWriters[i].get();
    std::promise<void> idle;
    m_pImpl->pHttp->Loop(i).Post([pLoopWriter, &idle] { pLoopWriter->Drain([&idle] { idle.set_value(); }); });
    idle.get_future().wait();
  }
  m_pImpl->pRetention.reset();
  if (m_pImpl->pWriter) m_pImpl->pWriter->Stop();
  m_pImpl->pPages->Stop();
  m_pImpl->pHttp->Stop();
}

bool CStatsDispatcher::Reload(const ReloadableOptions& opts, std::string& strError) {
  auto pNames = std::make_shared<ProductNames>();
  if (!opts.strProductsFile.empty() && !LoadProductNames(opts.strProductsFile, *pNames, strError)) return false;
  {
    std::lock_guard lock(m_pImpl->productsMutex);
    m_pImpl->pProducts = std::move(pNames);
  }
  if (m_pImpl->pRetention) m_pImpl->pRetention->SetDays(opts.nRetainDays);
  ++m_pImpl->metrics.nReloads;
  return true;
}

uint16_t CStatsDispatcher::Port() const { return m_pImpl && m_pImpl->pHttp ? m_pImpl->pHttp->Port() : 0; }

}  // namespace veltroy::stats
