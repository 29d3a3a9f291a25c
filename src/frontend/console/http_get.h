// A small non-blocking HTTP/1.0 GET on the event loop: the console face's
// web view performs the step reports with it. The body is read and dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/proxy_settings.h"
#include "platform/event_loop.h"

namespace veltroy::console {

struct HttpUrl {
  std::string strHost;
  unsigned nPort = 80;
  std::string strTarget;  // path and query, starting with '/'
};

// "http://host[:port][/path?query]"; false for anything else.
bool ParseHttpUrl(const std::string& strUrl, HttpUrl& out);

// The request bytes for a URL; through an HTTP proxy (proxy enabled and of
// kind http) in the absolute form, with its Basic authentication.
std::string BuildGetRequest(const HttpUrl& url, const ProxySettings& proxy = {});

class CHttpGet {
 public:
  // done(status): the HTTP status code, or 0 when no answer came (refused,
  // reset, timed out after nTimeoutMs). Called once, from the loop; the
  // object may be destroyed inside it.
  CHttpGet(IEventLoop& loop, const HttpUrl& url, uint32_t nTimeoutMs, std::function<void(int)> done);
  ~CHttpGet();
  CHttpGet(const CHttpGet&) = delete;
  CHttpGet& operator=(const CHttpGet&) = delete;

  // Through this proxy (before Start): an HTTP proxy gets the request in
  // the absolute form, a SOCKS5 proxy opens a tunnel first.
  void SetProxy(const ProxySettings& proxy);
  void Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace veltroy::console
