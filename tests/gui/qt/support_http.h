// A tiny HTTP server on 127.0.0.1 for the web panel: answers every request
// with a small page (or 404 for paths under /missing) and records the
// request lines.
#pragma once

#include <QTcpServer>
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

 private:
  QTcpServer m_server;
  std::vector<std::string> m_requests;
};

}  // namespace veltroy::qt::test
