// The event loop that every notification of the installer arrives through:
// socket readiness, timers, posted calls. One thread; no locks.
//
// Two implementations: CPollLoop (poll(2); console face, tests, tools) and
// the Qt loop of the window face. Nothing in the core may depend on which one
// runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace veltroy {

class IEventLoop {
 public:
  // kError is only ever passed to a handler (never asked for): the descriptor
  // reported an error or a hang-up. Loops that cannot tell report kRead.
  enum : unsigned { kRead = 1, kWrite = 2, kError = 4 };
  using FdHandler = std::function<void(unsigned events)>;
  using TimerId = uint32_t;

  virtual ~IEventLoop() = default;

  // Watch fd for the given events (kRead | kWrite), level-triggered: the
  // handler is called again while the condition holds. A second call for the
  // same fd replaces the mask and handler; events 0 removes the watch. Remove
  // a watch before closing its descriptor (descriptors are reused). The
  // handler may change or remove any watch, its own included.
  virtual void WatchFd(int fd, unsigned events, FdHandler handler) = 0;
  virtual void UnwatchFd(int fd) = 0;

  // Timers. The callback runs on the loop; a periodic timer repeats until
  // killed. Killing an unknown or expired id is harmless.
  virtual TimerId StartTimer(uint32_t ms, bool periodic, std::function<void()> callback) = 0;
  virtual void KillTimer(TimerId id) = 0;

  // Runs fn after the current handler has returned (FIFO). Safe to call
  // from any handler; the only call that may come from another thread is
  // PostFromThread.
  virtual void Post(std::function<void()> fn) = 0;
  virtual void PostFromThread(std::function<void()> fn) = 0;

  // Runs until Quit. Returns the exit code given to Quit.
  virtual int Run() = 0;
  // A nested loop (a modal box waiting for its answer): runs until done()
  // returns true or Quit is requested. Returns false when it ended by Quit.
  virtual bool RunUntil(const std::function<bool()>& done) = 0;
  // Ends Run (and any nested RunUntil). A second Quit has no further effect:
  // the first code wins.
  virtual void Quit(int code) = 0;
  virtual bool QuitRequested() const = 0;

  // Milliseconds of a monotonic clock.
  virtual uint64_t NowMs() const = 0;
};

// The poll(2) implementation.
std::unique_ptr<IEventLoop> MakePollLoop();

}  // namespace veltroy
