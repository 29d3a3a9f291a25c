// The network side of veltroy-server: listeners, one strand per connection,
// a pool of threads running one io_context, time-outs, keep-alives and a
// graceful stop on SIGTERM/SIGINT. The protocol itself is CServerSession.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics.h"
#include "release.h"

namespace veltroy::server {

struct ServerOptions {
  std::vector<std::string> listen;  // "ADDR:PORT", "[V6]:PORT"; port 0 picks one
  unsigned nThreads = 0;            // 0: one per core, at most 8
  size_t nMaxConnections = 4096;
  unsigned nIdleTimeoutSec = 120;      // no request and nothing to send, or a write stalled
  unsigned nKeepAliveSec = 30;         // 0: none
  unsigned nHandshakeTimeoutSec = 30;  // opening frame must arrive in time
  unsigned nGraceSec = 30;             // how long running transfers may finish on stop
  bool bHandleSignals = true;
  // A load balancer in front sends a PROXY protocol header (v1 or v2) first;
  // a connection without one is closed.
  bool bProxyProtocol = false;
  std::string strAdminListen;  // "ADDR:PORT" of /healthz and /metrics; empty: none
  // --serve-expired: the operator chose to serve an expired list, so
  // /healthz does not take the server out of its balancer for it.
  bool bServeExpired = false;
};

// What a reload may change while the server runs (the rest needs a restart).
struct LiveOptions {
  size_t nMaxConnections = 4096;
  unsigned nIdleTimeoutSec = 120;
  unsigned nKeepAliveSec = 30;
  unsigned nHandshakeTimeoutSec = 30;
  unsigned nGraceSec = 30;
};
LiveOptions LiveOptionsOf(const ServerOptions& opts);

// Reads the options a reload changes (the --config file again); false with
// strError: the running options stay. Runs before the release is reloaded.
using OptionsLoader = std::function<bool(LiveOptions& live, std::string& strError)>;

// Splits "ADDR:PORT" / "[ADDR]:PORT". false on a malformed text.
bool ParseHostPort(const std::string& strText, std::string& strHost, uint16_t& nPort);

// Builds the release anew (a new pack, or the files read again). nullptr
// with strError: the running release stays.
using ReleaseLoader = std::function<std::shared_ptr<const CRelease>(std::string& strError)>;

class CServer {
 public:
  // pRelease may be null until SetRelease: the server can bind before the
  // release is ready, so that a port in use is reported at once.
  CServer(std::shared_ptr<const CRelease> pRelease, ServerOptions opts);
  ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // Binds every listener and prints "listening on ADDR:PORT" for each on
  // stdout. false with a message when an address cannot be bound.
  bool Bind(std::string& strError);
  // The release for connections accepted from now on; a connection keeps
  // the release it started with until it ends. Callable from any thread.
  void SetRelease(std::shared_ptr<const CRelease> pRelease);
  // SIGHUP runs the loader on a thread of its own and switches to what it
  // returns (an install in progress finishes with its release).
  void SetReloader(ReleaseLoader loader);
  // SIGHUP also re-reads the options that can change live, first.
  void SetOptionsReloader(OptionsLoader loader);
  // The counters of /metrics (also served by --admin-listen).
  CServerMetrics& Metrics();
  // Serves (a release must be set) until a signal or Stop, then lets
  // transfers finish within the grace period. Returns 0.
  int Run();
  // Graceful stop; callable from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_p;
};

}  // namespace veltroy::server
