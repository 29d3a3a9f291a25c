#include "stats_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

namespace veltroy::stats {

namespace {
thread_local CEventLoop* t_pCurrent = nullptr;
}  // namespace

CEventLoop* CEventLoop::Current() { return t_pCurrent; }

CEventLoop::CEventLoop() {
  m_fdEpoll = epoll_create1(EPOLL_CLOEXEC);
  m_fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_fdEpoll >= 0 && m_fdWake >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_fdWake;
    if (epoll_ctl(m_fdEpoll, EPOLL_CTL_ADD, m_fdWake, &ev) != 0) {
      close(m_fdWake);
      m_fdWake = -1;
    }
  }
}

CEventLoop::~CEventLoop() {
  Stop();
  if (m_fdWake >= 0) close(m_fdWake);
  if (m_fdEpoll >= 0) close(m_fdEpoll);
}

bool CEventLoop::Watch(int fd, uint32_t nEvents, OnEvents handler) {
  epoll_event ev{};
  ev.events = nEvents;
  ev.data.fd = fd;
  auto it = m_watches.find(fd);
  if (it != m_watches.end()) {
    // EPOLLEXCLUSIVE can only be given when adding.
    ev.events &= ~static_cast<uint32_t>(EPOLLEXCLUSIVE);
    if (epoll_ctl(m_fdEpoll, EPOLL_CTL_MOD, fd, &ev) != 0) {
      // The watched descriptor was closed (leaving the set) and its number reused: add the new one.
      if (errno != ENOENT || epoll_ctl(m_fdEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    }
    *it->second = std::move(handler);
    return true;
  }
  if (epoll_ctl(m_fdEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // The number was watched before, closed (which took it out of the set) and reused.
    if (errno != EEXIST || epoll_ctl(m_fdEpoll, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  }
  m_watches[fd] = std::make_shared<OnEvents>(std::move(handler));
  return true;
}

void CEventLoop::Unwatch(int fd) {
  // A descriptor already closed has left the set by itself; the error is expected then.
  epoll_ctl(m_fdEpoll, EPOLL_CTL_DEL, fd, nullptr);
  m_watches.erase(fd);
}

void CEventLoop::AddTurn(OnTurn turn) { m_turns.push_back(std::move(turn)); }

void CEventLoop::Wake() {
  if (t_pCurrent == this) {
    m_bTurnAgain = true;  // the loop's own thread: no system call, the next wait does not block
    return;
  }
  uint64_t n = 1;
  // The counter cannot overflow in practice; a failed write means a wake-up is pending anyway.
  [[maybe_unused]] ssize_t r = write(m_fdWake, &n, sizeof n);
}

void CEventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(fn));
  }
  Wake();
}

void CEventLoop::Call(const std::function<void()>& fn) {
  std::unique_lock lock(m_mutex);
  if (!m_bRunning) {
    lock.unlock();
    fn();
    return;
  }
  std::condition_variable cv;
  bool bDone = false;
  m_posted.push_back([&] {
    fn();
    std::lock_guard guard(m_mutex);
    bDone = true;
    cv.notify_all();
  });
  Wake();
  cv.wait(lock, [&] { return bDone; });
}

void CEventLoop::Start() {
  std::lock_guard lock(m_mutex);
  if (m_bRunning || m_bStop) return;
  m_bRunning = true;
  m_thread = std::thread([this] { Run(); });
}

void CEventLoop::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_bStop = true;
  }
  Wake();
  if (m_thread.joinable()) m_thread.join();
}

void CEventLoop::Run() {
  t_pCurrent = this;
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  Clock::time_point next = Clock::time_point::max();
  std::vector<std::function<void()>> tasks;
  for (;;) {
    int nTimeoutMs = -1;
    if (m_bTurnAgain) {
      nTimeoutMs = 0;
      m_bTurnAgain = false;
    } else if (next != Clock::time_point::max()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      nTimeoutMs = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60000));
    }
    int n = epoll_wait(m_fdEpoll, events, kMaxEvents, nTimeoutMs);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == m_fdWake) {
        uint64_t nCount;
        [[maybe_unused]] ssize_t r = read(m_fdWake, &nCount, sizeof nCount);
        continue;
      }
      auto it = m_watches.find(fd);
      if (it == m_watches.end()) continue;  // unwatched by an earlier handler of this turn
      std::shared_ptr<OnEvents> pHandler = it->second;
      (*pHandler)(events[i].events);
    }
    {
      std::lock_guard lock(m_mutex);
      tasks.swap(m_posted);
      if (m_bStop && tasks.empty()) {
        m_bRunning = false;
        return;
      }
    }
    for (auto& task : tasks) task();
    tasks.clear();
    next = Clock::time_point::max();
    for (OnTurn& turn : m_turns) next = std::min(next, turn());
  }
}

}  // namespace veltroy::stats
