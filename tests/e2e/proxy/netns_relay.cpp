/*
 * Forwards TCP connections from a loopback port on the machine to a port on the loopback of a new
 * network namespace. Start binds the outer listener, then forks a process that enters the
 * namespace and serves that inherited socket, so one process holds a socket from each side. That
 * process also keeps the namespace reachable by pid, which InsideArgs uses to run commands in it.
 * The destructor kills and reaps it.
 */
#include "netns_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltroy::e2e {

namespace {

bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Copies both ways until either side ends.
[[noreturn]] void Pipe(int a, int b) {
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // End of file on one side ends both directions, as the exit closes both sockets.
      if (n <= 0) _exit(0);
      // A write may take fewer bytes than asked: with n = 1000 and a first write of 600, the next
      // one sends 400 from offset 600.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) _exit(0);
        off += w;
      }
    }
  }
}

[[noreturn]] void Relay(int listener, uint16_t nInnerPort) {
  ::signal(SIGCHLD, SIG_IGN);  // the connections' children reap themselves
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR) continue;
      _exit(0);
    }
    // One child per connection lets a slow or idle connection leave the accept loop free.
    if (::fork() == 0) {
      ::close(listener);
      // Created here, so inside the namespace.
      const int inner = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(nInnerPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (inner < 0 || ::connect(inner, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(0);
      Pipe(client, inner);
    }
    ::close(client);
  }
}

}  // namespace

CNetnsRelay::~CNetnsRelay() {
  // A pid of 0 or -1 would make kill signal a whole group of processes.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

bool CNetnsRelay::Start(uint16_t nInnerPort) {
  if (::geteuid() != 0) {
    m_strWhy = "entering a network namespace with nsenter needs root";
    return false;
  }
  // The listener is made before the namespace, so it stays on the machine.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    m_strWhy = std::string("no loopback listener: ") + std::strerror(errno);
    if (listener >= 0) ::close(listener);
    return false;
  }
  m_nPort = ntohs(addr.sin_port);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(listener);
    return false;
  }
  m_pid = ::fork();
  if (m_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    // One byte tells Start whether the namespace is ready.
    const char ok = (::unshare(CLONE_NEWNET) == 0 && LoopbackUp()) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::close(ready[1]);
    if (ok != '1') _exit(1);
    Relay(listener, nInnerPort);
  }
  ::close(listener);
  ::close(ready[1]);
  char ok = '0';
  // Blocks until the child reports. If it dies first, the read returns 0, because the parent has
  // already closed its own write end.
  const bool bRead = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  if (m_pid < 0 || !bRead || ok != '1') {
    m_strWhy = "no network namespace can be made here (unshare failed)";
    return false;
  }
  return true;
}

std::vector<std::string> CNetnsRelay::InsideArgs(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"/usr/bin/nsenter", "-t", std::to_string(m_pid), "-n", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace veltroy::e2e
