#include "stats_dispatcher.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "stats_listen.h"
#include "stats_pages.h"
#include "stats_report.h"
#include "stats_store.h"

namespace veltroy::stats {

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void NoStore(httplib::Response& res) {
  // Every report is a page load; a cached page would be a lost report.
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void Fail(httplib::Response& res, int nStatus, const char* pszTitle, const std::string& strReason) {
  res.status = nStatus;
  NoStore(res);
  res.set_content(RenderErrorPage(pszTitle, strReason), kHtml);
}

}  // namespace

struct CStatsDispatcher::Impl {
  std::unique_ptr<CReportStore> pStore;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> bThreadDone{false};
  std::mutex stopMutex;
  uint16_t nPort = 0;

  void OnReport(const httplib::Request& req, httplib::Response& res) {
    InstallReport report;
    std::string strReason;
    if (!ParseReport(req.params, report, strReason)) {
      // The reason names a field, never the input, so the log line cannot be forged.
      std::fprintf(stderr, "veltroy-stats: refused a report from %s: %s\n", req.remote_addr.c_str(), strReason.c_str());
      Fail(res, 400, "Bad report", strReason);
      return;
    }
    std::string strError;
    if (!pStore->Insert(report, NowMs(), req.remote_addr, strError)) {
      std::fprintf(stderr, "veltroy-stats: %s\n", strError.c_str());
      Fail(res, 500, "Server error", "The report could not be stored; please try again later.");
      return;
    }
    NoStore(res);
    res.set_content(RenderReportPage(report), kHtml);
  }

  void OnStats(httplib::Response& res, bool bJson) {
    std::vector<Funnel> funnels;
    std::string strError;
    if (!pStore->Funnels(funnels, strError)) {
      std::fprintf(stderr, "veltroy-stats: %s\n", strError.c_str());
      Fail(res, 500, "Server error", "The statistics could not be read; please try again later.");
      return;
    }
    NoStore(res);
    if (bJson) {
      res.set_content(RenderStatsJson(funnels), "application/json; charset=utf-8");
    } else {
      res.set_content(RenderStatsPage(funnels), kHtml);
    }
  }

  // Wraps a handler so that an exception (out of memory, say) is a 500, never a dead worker.
  template <class F>
  httplib::Server::Handler Guard(F f) {
    return [f](const httplib::Request& req, httplib::Response& res) {
      try {
        f(req, res);
      } catch (const std::exception&) {
        Fail(res, 500, "Server error", "The request could not be handled; please try again later.");
      }
    };
  }

  void Routes() {
    server.Get("/dispatcher/",
               Guard([this](const httplib::Request& req, httplib::Response& res) { OnReport(req, res); }));
    server.Get(R"(/stats)", Guard([this](const httplib::Request&, httplib::Response& res) { OnStats(res, false); }));
    server.Get(R"(/stats\.json)",
               Guard([this](const httplib::Request&, httplib::Response& res) { OnStats(res, true); }));
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 404) {
        Fail(res, 404, "Not found", "There is no page here. Reports go to /dispatcher/, the funnel is at /stats.");
      }
    });
    // SO_REUSEADDR alone: restarts work while old connections linger, but a
    // second dispatcher on a port in use fails instead of silently sharing it
    // (the library's default, SO_REUSEPORT, would let both bind).
    server.set_socket_options([](socket_t sock) {
      int nYes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes);
    });
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    server.set_payload_max_length(64 * 1024);  // GET only; a body is never needed
  }
};

CStatsDispatcher::CStatsDispatcher(std::unique_ptr<Impl> pImpl) : m_pImpl(std::move(pImpl)) {}
CStatsDispatcher::~CStatsDispatcher() { Stop(); }

std::unique_ptr<CStatsDispatcher> CStatsDispatcher::Start(const DispatcherOptions& opts, std::string& strError) {
  ListenAddress addr;
  if (!ParseListenAddress(opts.strListen, addr, strError)) return nullptr;
  if (opts.strDbPath.empty()) {
    strError = "no statistics database file given";
    return nullptr;
  }
  auto pImpl = std::make_unique<Impl>();
  pImpl->pStore = CReportStore::Open(opts.strDbPath, strError);
  if (!pImpl->pStore) return nullptr;
  pImpl->Routes();

  int nPort = addr.nPort == 0 ? pImpl->server.bind_to_any_port(addr.strHost)
                              : (pImpl->server.bind_to_port(addr.strHost, addr.nPort) ? addr.nPort : -1);
  if (nPort <= 0 || nPort > 65535) {
    strError = "cannot listen on " + opts.strListen +
               ": the address is not on this machine, the port is in use, or it needs more privileges";
    return nullptr;
  }
  pImpl->nPort = static_cast<uint16_t>(nPort);

  Impl* p = pImpl.get();
  p->thread = std::thread([p] {
    p->server.listen_after_bind();
    p->bThreadDone = true;
  });
  // Stop() only takes effect once the server loop runs; wait for it so that an
  // early Stop cannot leave the thread listening forever.
  while (!p->server.is_running() && !p->bThreadDone) std::this_thread::yield();
  if (!p->server.is_running()) {
    p->thread.join();
    strError = "the statistics server on " + opts.strListen + " stopped as it started";
    return nullptr;
  }
  return std::unique_ptr<CStatsDispatcher>(new CStatsDispatcher(std::move(pImpl)));
}

void CStatsDispatcher::Stop() {
  if (!m_pImpl) return;
  std::lock_guard lock(m_pImpl->stopMutex);
  if (!m_pImpl->thread.joinable()) return;
  m_pImpl->server.stop();
  m_pImpl->thread.join();
}

uint16_t CStatsDispatcher::Port() const { return m_pImpl ? m_pImpl->nPort : 0; }

}  // namespace veltroy::stats
