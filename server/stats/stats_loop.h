// One event loop on one thread: descriptors watched on epoll, work done on
// every turn (each piece says when it next needs a turn), and tasks posted
// from other threads. The HTTP front runs one per polling thread, and the
// database connections of that thread are watched by the same loop, so a
// report is parsed, stored and answered without changing threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace veltroy::stats {

class CEventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using OnEvents = std::function<void(uint32_t nEvents)>;
  // Runs on every turn of the loop; returns when it next needs a turn
  // (Clock::time_point::max(): only when something happens).
  using OnTurn = std::function<Clock::time_point()>;

  CEventLoop();
  ~CEventLoop();
  CEventLoop(const CEventLoop&) = delete;
  CEventLoop& operator=(const CEventLoop&) = delete;
  bool Ok() const { return m_fdEpoll >= 0 && m_fdWake >= 0; }

  // Loop thread only (or before Start). Watch adds fd or changes its events
  // and handler; epoll flags such as EPOLLEXCLUSIVE may be given on adding.
  // False when the system refused the descriptor.
  bool Watch(int fd, uint32_t nEvents, OnEvents handler);
  void Unwatch(int fd);
  // Turns run in the order they were added.
  void AddTurn(OnTurn turn);

  // Any thread: fn runs on the loop thread on its next turn.
  void Post(std::function<void()> fn);
  // Any thread but the loop's own: posts fn and waits until it ran (at once
  // when the loop does not run).
  void Call(const std::function<void()>& fn);

  // Any thread: the loop takes another turn soon (for work that a turn picks
  // up, such as a connection resumed by a later turn or from another thread).
  void Wake();
  // The loop whose thread this is, or nullptr.
  static CEventLoop* Current();

  void Start();  // runs the loop on a thread of its own
  void Stop();   // ends the loop after its current turn and joins; idempotent

 private:
  void Run();

  int m_fdEpoll = -1;
  int m_fdWake = -1;  // an eventfd: posted tasks, stop
  std::unordered_map<int, std::shared_ptr<OnEvents>> m_watches;
  std::vector<OnTurn> m_turns;
  std::mutex m_mutex;
  std::vector<std::function<void()>> m_posted;
  bool m_bTurnAgain = false;  // loop thread only
  bool m_bStop = false;
  bool m_bRunning = false;
  std::thread m_thread;
};

}  // namespace veltroy::stats
