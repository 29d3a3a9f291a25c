// The poll(2) event loop: descriptor watches, timers and posted calls on one
// thread. Handlers may add, change or remove any watch or timer and may run a
// nested loop; every dispatch re-checks that what it is about to call is still
// the registration it polled, so a removed watch or killed timer never runs.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/event_loop.h"

namespace veltroy {
namespace {

class CPollLoop final : public IEventLoop {
 public:
  CPollLoop() { m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~CPollLoop() override {
    if (m_wakeFd >= 0) close(m_wakeFd);
  }
  CPollLoop(const CPollLoop&) = delete;
  CPollLoop& operator=(const CPollLoop&) = delete;

  void WatchFd(int fd, unsigned events, FdHandler handler) override {
    events &= kRead | kWrite;
    if (fd < 0) return;
    if (events == 0 || !handler) {
      UnwatchFd(fd);
      return;
    }
    Watch& w = m_watches[fd];
    w.events = events;
    w.handler = std::make_shared<FdHandler>(std::move(handler));
    w.serial = ++m_serial;
  }

  void UnwatchFd(int fd) override { m_watches.erase(fd); }

  TimerId StartTimer(uint32_t ms, bool periodic, std::function<void()> callback) override {
    TimerId id = NextTimerId();
    Timer t;
    // A periodic timer of 0 ms would starve everything else.
    t.interval = periodic && ms == 0 ? 1 : ms;
    t.periodic = periodic;
    t.due = NowMs() + ms;
    t.seq = ++m_serial;
    t.callback = std::make_shared<std::function<void()>>(std::move(callback));
    m_queue.insert({t.due, t.seq, id});
    m_timers.emplace(id, std::move(t));
    return id;
  }

  void KillTimer(TimerId id) override {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return;
    m_queue.erase({it->second.due, it->second.seq, id});
    m_timers.erase(it);
  }

  void Post(std::function<void()> fn) override {
    if (fn) m_posted.push_back(std::move(fn));
  }

  void PostFromThread(std::function<void()> fn) override {
    if (!fn) return;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      m_fromThreads.push_back(std::move(fn));
    }
    uint64_t one = 1;
    // A full counter (EAGAIN) still leaves the loop awake, so the result
    // does not matter.
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
  }

  int Run() override {
    while (!m_quit) RunOnce();
    return m_exitCode;
  }

  bool RunUntil(const std::function<bool()>& done) override {
    for (;;) {
      if (m_quit) return false;
      if (done && done()) return true;
      RunOnce();
    }
  }

  void Quit(int code) override {
    if (m_quit) return;
    m_quit = true;
    m_exitCode = code;
  }

  bool QuitRequested() const override { return m_quit; }

  uint64_t NowMs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }

 private:
  struct Watch {
    unsigned events = 0;
    std::shared_ptr<FdHandler> handler;  // shared: a handler may remove itself while it runs
    uint64_t serial = 0;
  };
  struct Timer {
    uint64_t due = 0;
    uint32_t interval = 0;
    bool periodic = false;
    uint64_t seq = 0;
    std::shared_ptr<std::function<void()>> callback;
  };
  using TimerKey = std::tuple<uint64_t, uint64_t, TimerId>;  // due, start order, id

  TimerId NextTimerId() {
    do {
      ++m_nextTimerId;
    } while (m_nextTimerId == 0 || m_timers.count(m_nextTimerId) != 0);
    return m_nextTimerId;
  }

  // One round: posted calls, then poll, then ready descriptors, then due
  // timers. A nested loop started by any handler makes the rest of this
  // round's poll results stale; they are dropped (level-triggered: they are
  // reported again).
  void RunOnce() {
    // A posted call may have ended a RunUntil: poll without waiting so the
    // caller gets to check before the loop goes to sleep.
    const bool ranPosted = RunPosted();
    if (m_quit) return;

    std::vector<pollfd> fds;
    std::vector<uint64_t> serials;
    fds.reserve(m_watches.size() + 1);
    serials.reserve(m_watches.size() + 1);
    fds.push_back({m_wakeFd, POLLIN, 0});
    serials.push_back(0);
    for (const auto& [fd, w] : m_watches) {
      short ev = 0;
      if (w.events & kRead) ev |= POLLIN;
      if (w.events & kWrite) ev |= POLLOUT;
      fds.push_back({fd, ev, 0});
      serials.push_back(w.serial);
    }

    int timeout = -1;
    if (ranPosted || !m_posted.empty()) {
      timeout = 0;
    } else if (!m_queue.empty()) {
      uint64_t now = NowMs();
      uint64_t due = std::get<0>(*m_queue.begin());
      timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 1u << 30));
    }

    int n = poll(fds.data(), fds.size(), timeout);
    const uint64_t round = ++m_round;
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) return;  // nothing sensible to do but try again
      n = 0;
    }

    if (n > 0 && fds[0].revents != 0) DrainWake();

    for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (m_round != round || m_quit) break;
      auto it = m_watches.find(fds[i].fd);
      if (it == m_watches.end() || it->second.serial != serials[i]) continue;
      const short re = fds[i].revents;
      unsigned events = 0;
      if (re & POLLIN) events |= kRead;
      if (re & POLLOUT) events |= kWrite;
      if (re & (POLLERR | POLLHUP | POLLNVAL)) events |= kError;
      if (re & POLLNVAL) {
        // A descriptor closed while still watched: drop the watch instead of
        // spinning on it, and tell the owner once.
        auto handler = it->second.handler;
        m_watches.erase(it);
        (*handler)(events);
        continue;
      }
      events &= it->second.events | kError;
      if (events == 0) continue;
      auto handler = it->second.handler;
      (*handler)(events);
    }

    if (m_round == round && !m_quit) RunTimers();
  }

  bool RunPosted() {
    // Only what was queued before this pass: a call that posts itself again
    // must not keep the loop from polling.
    size_t count = m_posted.size();
    bool ran = false;
    while (count-- > 0 && !m_posted.empty()) {
      std::function<void()> fn = std::move(m_posted.front());
      m_posted.pop_front();
      ran = true;
      fn();
    }
    return ran;
  }

  void DrainWake() {
    uint64_t value = 0;
    while (read(m_wakeFd, &value, sizeof value) > 0) {
    }
    std::deque<std::function<void()>> incoming;
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      incoming.swap(m_fromThreads);
    }
    for (auto& fn : incoming) m_posted.push_back(std::move(fn));
  }

  void RunTimers() {
    const uint64_t now = NowMs();
    std::vector<TimerKey> due;
    for (auto it = m_queue.begin(); it != m_queue.end() && std::get<0>(*it) <= now; ++it) due.push_back(*it);
    const uint64_t round = m_round;
    for (const TimerKey& key : due) {
      if (m_round != round || m_quit) return;
      // Killed, restarted or already fired by a nested loop since we looked.
      if (m_queue.count(key) == 0) continue;
      const TimerId id = std::get<2>(key);
      auto it = m_timers.find(id);
      if (it == m_timers.end()) continue;
      m_queue.erase(key);
      auto callback = it->second.callback;
      if (it->second.periodic) {
        Timer& t = it->second;
        t.due += t.interval;
        if (t.due <= now) t.due = now + t.interval;  // fell behind: no burst of catch-up calls
        t.seq = ++m_serial;
        m_queue.insert({t.due, t.seq, id});
      } else {
        m_timers.erase(it);
      }
      (*callback)();
    }
  }

  std::map<int, Watch> m_watches;
  std::unordered_map<TimerId, Timer> m_timers;
  std::set<TimerKey> m_queue;
  std::deque<std::function<void()>> m_posted;
  std::mutex m_threadMutex;
  std::deque<std::function<void()>> m_fromThreads;
  int m_wakeFd = -1;
  uint64_t m_serial = 0;
  uint64_t m_round = 0;
  TimerId m_nextTimerId = 0;
  bool m_quit = false;
  int m_exitCode = 0;
};

}  // namespace

std::unique_ptr<IEventLoop> MakePollLoop() { return std::make_unique<CPollLoop>(); }

}  // namespace veltroy
