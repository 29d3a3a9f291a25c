// Waiting on an event loop with a deadline, and a descriptor that closes
// itself: shared by the tests of the loop, the sockets and the message layer.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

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

// A descriptor closed when it goes out of scope (on Windows: a socket).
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
#ifdef _WIN32
    if (m_fd >= 0) closesocket(static_cast<SOCKET>(m_fd));
#else
    if (m_fd >= 0) close(m_fd);
#endif
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

}  // namespace veltroy::testing
