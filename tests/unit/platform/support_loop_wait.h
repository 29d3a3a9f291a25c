// Waiting on the poll loop with a deadline, and small loopback fixtures.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/event_loop.h"

namespace veltroy::testing {

// Runs the loop until pred holds or deadlineMs passed; returns pred().
inline bool WaitFor(IEventLoop& loop, const std::function<bool()>& pred, uint32_t deadlineMs = 10000) {
  bool expired = false;
  IEventLoop::TimerId id = loop.StartTimer(deadlineMs, false, [&] { expired = true; });
  loop.RunUntil([&] { return expired || pred(); });
  loop.KillTimer(id);
  return pred();
}

// Runs exactly n loop rounds (each round polls without waiting, since a
// posted call is pending), to count what a quiet socket still does.
inline void RunRounds(IEventLoop& loop, int n) {
  // Shared state: the last tick stays queued after the wait ends.
  struct Tick {
    IEventLoop* loop;
    std::shared_ptr<int> left;
    void operator()() const {
      if (--*left >= 0) loop->Post(*this);
    }
  };
  auto left = std::make_shared<int>(n);
  loop.Post(Tick{&loop, left});
  loop.RunUntil([&] { return *left <= 0; });
}

// A descriptor closed when it goes out of scope.
class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : m_fd(fd) {}
  CFd(CFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  CFd& operator=(CFd&& o) noexcept {
    Reset(std::exchange(o.m_fd, -1));
    return *this;
  }
  ~CFd() { Reset(); }
  int Get() const { return m_fd; }
  int Release() { return std::exchange(m_fd, -1); }
  void Reset(int fd = -1) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

// A TCP socket on 127.0.0.1 with an ephemeral port; listening unless asked
// not to (a bound, non-listening port refuses connections and stays ours).
CFd BindLoopback(uint16_t& port, bool listening = true);
// Accepts a pending connection (non-blocking; -1 when none is there).
CFd AcceptNow(int listenFd);
// A connected loopback TCP pair: first is the client end.
std::pair<CFd, CFd> TcpPair();
// A connected AF_UNIX stream pair.
std::pair<CFd, CFd> UnixPair();

}  // namespace veltroy::testing
