// veltroy-server's admin side: a tiny HTTP/1.1 responder for /healthz and
// /metrics on the server's own asio loop (--admin-listen, off by default).
//
// Hand-written on asio rather than with an HTTP library: it answers two GET
// paths for a monitoring system on a trusted network, one request per
// connection; the server already runs asio, so it adds no thread, no loop
// and no dependency. Bounds: the request head must arrive whole within
// kHeadTimeout and fit in kMaxHeadBytes; at most kMaxConnections at once.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace veltroy::server {

struct AdminResponse {
  int nStatus = 200;
  std::string strContentType = "text/plain; charset=utf-8";
  std::string strBody;
};
// Called on the loop for each request with its path (before any '?').
using AdminHandler = std::function<AdminResponse(const std::string& strPath)>;

class CAdminHttp {
 public:
  static constexpr size_t kMaxHeadBytes = 4096;
  static constexpr std::chrono::seconds kHeadTimeout{5};
  static constexpr size_t kMaxConnections = 64;

  CAdminHttp(asio::io_context& io, AdminHandler handler);
  ~CAdminHttp();
  CAdminHttp(const CAdminHttp&) = delete;
  CAdminHttp& operator=(const CAdminHttp&) = delete;

  // Binds "ADDR:PORT" and starts accepting; false with a message.
  bool Bind(const std::string& strListen, std::string& strError);
  // The bound address as text, for the start-up line.
  const std::string& Address() const { return m_strBound; }
  void Close();

  struct State;

 private:
  std::shared_ptr<State> m_p;
  std::string m_strBound;
};

// Parses the head of one request: "GET /path?query HTTP/1.x". false when
// it is not a GET or HEAD line; strPath is the path before any '?'.
bool ParseAdminRequestLine(const std::string& strHead, std::string& strMethod, std::string& strPath);

}  // namespace veltroy::server
