/*
 * Opens stream sockets on the local machine and returns each one in a CFd, throwing
 * std::runtime_error that names the failed call. TcpPair builds on BindLoopback: it connects to
 * the port that was reported and accepts the other end. UnixPair needs neither a port nor a
 * listener.
 */
#include "support_loop_wait.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace veltroy::testing {

CFd BindLoopback(uint16_t& port, bool listening) {
  CFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  if (listening && listen(fd.Get(), 16) != 0) throw std::runtime_error("listen");
  socklen_t len = sizeof sa;
  // The port in sa was 0, so bind let the kernel choose a free one; only this call tells which.
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

CFd AcceptNow(int listenFd) { return CFd(accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)); }

std::pair<CFd, CFd> TcpPair() {
  uint16_t port = 0;
  CFd listener = BindLoopback(port);
  CFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  // Blocking connect on loopback completes through the backlog, no peer needed.
  if (connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
  CFd server(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (server.Get() < 0) throw std::runtime_error("accept");
  // The accepted connection has a descriptor of its own, so it outlives the listener.
  return {std::move(client), std::move(server)};
}

std::pair<CFd, CFd> UnixPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  return {CFd(sv[0]), CFd(sv[1])};
}

}  // namespace veltroy::testing
