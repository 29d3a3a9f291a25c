// A blocking loopback TCP listener for tests that play a server on a thread
// of their own (POSIX sockets or WinSock), with an ephemeral port.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <string>

#include "platform/socket_library.h"

namespace veltroy::testing {

class CLoopbackListener {
 public:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
  static void CloseOne(Socket s) { closesocket(s); }
#else
  using Socket = int;
  static constexpr Socket kNone = -1;
  static void CloseOne(Socket s) { ::close(s); }
#endif

  CLoopbackListener() {
    StartSocketLibrary();
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen == kNone) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0) return;
    socklen_t len = sizeof a;
    if (::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) == 0) m_nPort = ntohs(a.sin_port);
  }
  ~CLoopbackListener() { Close(); }
  CLoopbackListener(const CLoopbackListener&) = delete;
  CLoopbackListener& operator=(const CLoopbackListener&) = delete;

  // 0 when the listener could not be set up.
  unsigned Port() const { return m_nPort; }
  void Close() {
    if (m_listen != kNone) CloseOne(m_listen);
    m_listen = kNone;
  }
  // One connection: reads until the text holds strEnd (or the peer stops
  // sending), answers strReply, closes. Returns what was read.
  std::string ServeOne(const std::string& strEnd, const std::string& strReply) {
    std::string in;
    const Socket c = ::accept(m_listen, nullptr, nullptr);
    if (c == kNone) return in;
    char buf[1024];
    while (in.find(strEnd) == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t done = 0;
    while (done < strReply.size()) {
      const auto n = ::send(c, strReply.data() + done, static_cast<int>(strReply.size() - done), 0);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    CloseOne(c);
    return in;
  }

 private:
  Socket m_listen = kNone;
  unsigned m_nPort = 0;
};

}  // namespace veltroy::testing
