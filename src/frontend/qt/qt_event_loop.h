// The installer's event loop on Qt: socket watches are QSocketNotifiers,
// timers are QTimers, posted calls are queued calls on the GUI thread. Run
// and RunUntil spin Qt's own event processing, so widgets, modal boxes and
// the sockets all share one loop.
#pragma once

#include <QObject>
#include <map>
#include <memory>
#include <vector>

#include "platform/event_loop.h"

class QSocketNotifier;
class QTimer;

namespace veltroy::qt {

class CLoopGapProbe;

class CQtEventLoop final : public IEventLoop {
 public:
  CQtEventLoop();
  ~CQtEventLoop() override;
  CQtEventLoop(const CQtEventLoop&) = delete;
  CQtEventLoop& operator=(const CQtEventLoop&) = delete;

  void WatchFd(int fd, unsigned events, FdHandler handler) override;
  void UnwatchFd(int fd) override;
  TimerId StartTimer(uint32_t ms, bool periodic, std::function<void()> callback) override;
  void KillTimer(TimerId id) override;
  void Post(std::function<void()> fn) override;
  void PostFromThread(std::function<void()> fn) override;
  int Run() override;
  bool RunUntil(const std::function<bool()>& done) override;
  void Quit(int code) override;
  bool QuitRequested() const override { return m_bQuit; }
  uint64_t NowMs() const override;

  // Watches and timers alive now (tests check that nothing is left behind).
  size_t WatchCount() const { return m_watches.size(); }
  size_t TimerCount() const { return m_timers.size(); }

 private:
  struct Watch;
  struct Timer;
  QSocketNotifier* MakeNotifier(int fd, unsigned event);
  void OnNotifier(int fd, unsigned event, uint64_t nSerial);
  void Retire(QObject* pObject);

  // Parent of every notifier and timer, and the receiver of posted calls:
  // destroying it drops pending posts and whatever is still waiting for
  // deferred deletion.
  std::unique_ptr<QObject> m_pContext;
  std::map<int, std::unique_ptr<Watch>> m_watches;
  std::map<TimerId, std::unique_ptr<Timer>> m_timers;
  TimerId m_nNextTimer = 1;
  uint64_t m_nWatchSerial = 0;
  bool m_bQuit = false;
  int m_nQuitCode = 0;
  std::unique_ptr<CLoopGapProbe> m_pGapProbe;  // only when a benchmark asks
};

}  // namespace veltroy::qt
