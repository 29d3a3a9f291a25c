// A page server on loopback for the Windows face's tests and screenshots.
#pragma once

#include <winsock2.h>

#include <map>
#include <string>
#include <thread>

namespace veltroy::win32 {

// Serves canned pages by path until it is destroyed: one request per
// connection, answered and closed.
class CPageServer {
 public:
  // Winsock must already be started. The zeroed port lets the system pick a free one, which
  // getsockname reads back. If a step fails, no thread starts and Port() stays 0. The thread comes
  // last because Serve uses the members.
  explicit CPageServer(std::map<std::string, std::string> pages) : m_pages(std::move(pages)) {
    m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLen = sizeof addr;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listen, 8) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
      return;
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  ~CPageServer() {
    closesocket(m_listen);  // ends accept
    // Serve reads the members through this, so the thread must end before they are destroyed.
    if (m_thread.joinable()) m_thread.join();
  }
  // strPath needs its leading slash, as do the keys of m_pages.
  std::string Url(const std::string& strPath) const { return "http://127.0.0.1:" + std::to_string(m_nPort) + strPath; }
  unsigned Port() const { return m_nPort; }

 private:
  void Serve() {
    for (;;) {
      SOCKET s = accept(m_listen, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::string request;
      char buf[1024];
      // The blank line ending the headers may be split across reads, so the whole text so far is
      // searched.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // "GET /welcome HTTP/1.1" gives nPath 4 and the next space at 12, so "/welcome". With no
      // request at all, npos + 1 wraps to 0 and the empty path normally gets the 404.
      const size_t nPath = request.find(' ') + 1;
      const std::string strPath = request.substr(nPath, request.find(' ', nPath) - nPath);
      auto it = m_pages.find(strPath);
      std::string reply;
      if (it == m_pages.end())
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      else
        reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(it->second.size()) +
                "\r\nConnection: close\r\n\r\n" + it->second;
      send(s, reply.data(), static_cast<int>(reply.size()), 0);
      shutdown(s, SD_SEND);
      closesocket(s);
    }
  }

  std::map<std::string, std::string> m_pages;
  SOCKET m_listen = INVALID_SOCKET;
  unsigned m_nPort = 0;
  std::thread m_thread;
};

}  // namespace veltroy::win32
