// An event loop that passes everything on to another and notes when a
// watched descriptor last became readable: the console face tells a stalled
// connection by it. Descriptors the face watches itself go to the inner loop
// directly and do not count.
#pragma once

#include "platform/event_loop.h"

namespace veltroy::console {

class CActivityLoop : public IEventLoop {
 public:
  explicit CActivityLoop(IEventLoop& inner) : m_inner(inner), m_nLastActivityMs(inner.NowMs()) {}

  void WatchFd(int fd, unsigned events, FdHandler handler) override;
  void UnwatchFd(int fd) override { m_inner.UnwatchFd(fd); }
  TimerId StartTimer(uint32_t ms, bool periodic, std::function<void()> callback) override {
    return m_inner.StartTimer(ms, periodic, std::move(callback));
  }
  void KillTimer(TimerId id) override { m_inner.KillTimer(id); }
  void Post(std::function<void()> fn) override { m_inner.Post(std::move(fn)); }
  void PostFromThread(std::function<void()> fn) override { m_inner.PostFromThread(std::move(fn)); }
  int Run() override { return m_inner.Run(); }
  bool RunUntil(const std::function<bool()>& done) override { return m_inner.RunUntil(done); }
  void Quit(int code) override { m_inner.Quit(code); }
  bool QuitRequested() const override { return m_inner.QuitRequested(); }
  uint64_t NowMs() const override { return m_inner.NowMs(); }

  // When a watched descriptor was last readable, or a new one was watched.
  uint64_t LastActivityMs() const { return m_nLastActivityMs; }
  void NoteActivity() { m_nLastActivityMs = m_inner.NowMs(); }
  IEventLoop& Inner() { return m_inner; }

 private:
  IEventLoop& m_inner;
  uint64_t m_nLastActivityMs;
};

}  // namespace veltroy::console
