// HTTP/1.1 GETs of many small objects from one server: several requests in
// flight over kept-alive connections, HTTPS with the system's trust store,
// redirects within a limit, a connect time-out and a floor on the speed (a
// server that trickles is given up). On Linux this is libcurl's multi
// interface; a build without an HTTP library answers every request with a
// transport failure, so its callers fall back to whatever else they have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltroy {

struct HttpOptions {
  unsigned nInFlight = 8;            // requests at once (and at most as many connections)
  unsigned nConnectTimeoutSec = 10;  // to connect (TCP and TLS)
  unsigned nLowSpeedBytes = 1024;    // a transfer slower than this, in bytes per second…
  unsigned nLowSpeedSec = 15;        // …for this long is given up
  unsigned nMaxRedirects = 3;        // followed, http and https only
  std::string strProxy;              // empty: none; else a proxy URL as the installer was given it
  std::string strUserAgent = "veltroy-setup";
};

struct HttpRequest {
  std::string strUrl;
  size_t nMaxBytes = 0;  // a body longer than this is cut off and reported as too long
};

struct HttpResult {
  long nStatus = 0;       // the HTTP status of the last response; 0 when there was none
  bool bTooLong = false;  // the body passed nMaxBytes (the transfer was stopped)
  std::string strError;   // a transport failure (connect, time-out, TLS, speed), empty otherwise
  std::vector<uint8_t> body;
};

class CHttpClient {
 public:
  explicit CHttpClient(const HttpOptions& opts);
  ~CHttpClient();
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;

  // Runs the requests, at most nInFlight at once, in order of their start;
  // done(i, result) is called on this thread as each one ends. done
  // returning false stops the run: requests still running are dropped and
  // nothing more is called. Blocks until every request ended or the stop.
  void Run(const std::vector<HttpRequest>& requests, const std::function<bool(size_t, HttpResult&&)>& done);

  // True when this build can fetch over HTTP at all.
  static bool Available();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_p;
};

}  // namespace veltroy
