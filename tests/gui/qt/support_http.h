// A tiny HTTP server on 127.0.0.1 for the web panel: answers every request
// with a small page (or 404 for paths under /missing; paths under /hold wait
// for ReleaseHeld) and records the request lines.
#pragma once

#include <QTcpServer>
#include <functional>
#include <string>
#include <vector>

namespace veltroy::qt::test {

class CPageServer {
 public:
  CPageServer();
  unsigned Port() const { return m_server.serverPort(); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(Port()); }
  const std::vector<std::string>& Requests() const { return m_requests; }  // "GET /path HTTP/1.1"
  int CountWith(const std::string& strPart) const;
  // Answers the requests under /hold that are waiting.
  void ReleaseHeld();

 private:
  QTcpServer m_server;
  std::vector<std::string> m_requests;
  std::vector<std::function<void()>> m_held;
};

}  // namespace veltroy::qt::test
