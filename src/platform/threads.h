// The dedicated threads of the process: writers, a pipe's worker, the flush
// of a commit, a name lookup, blocking work run off the loop. One owner
// counts them against one bound: the application makes a CThreads (beside
// the loop of its face and its work pool, app/setup_app.h) and hands it to
// the components that start threads; a component given none uses Default(),
// a fixed owner of the same bound that nothing can replace.
//
// Start never throws: when the bound is reached or the system has no thread
// to give, it returns an empty handle and the caller does the work itself
// (each caller has that way already). A CThread joins when it is destroyed;
// a detached thread (Detach) counts until its work returns, even past the
// owner (the count lives as long as the last of them).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace veltroy {

class CThread {
 public:
  CThread() = default;
  ~CThread() { Join(); }
  CThread(CThread&&) noexcept = default;
  CThread& operator=(CThread&& o) noexcept {
    if (this != &o) {
      Join();
      m_thread = std::move(o.m_thread);
    }
    return *this;
  }
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  explicit operator bool() const { return m_thread.joinable(); }
  bool Joinable() const { return m_thread.joinable(); }
  // Waits for the work to return; harmless on an empty handle.
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  friend class CThreads;
  explicit CThread(std::thread t) : m_thread(std::move(t)) {}
  std::thread m_thread;
};

class CThreads {
 public:
  // Dedicated threads at once, all components together (a commit's flush
  // takes up to 16, a large file's pipe two, the small files' writers two).
  static constexpr size_t kMaxThreads = 48;

  explicit CThreads(size_t nMax = kMaxThreads);
  CThreads(const CThreads&) = delete;
  CThreads& operator=(const CThreads&) = delete;

  // fn on a thread of its own; an empty handle when none is to be had.
  CThread Start(std::function<void()> fn);
  // fn on a thread nobody waits for; false when none is to be had.
  bool Detach(std::function<void()> fn);
  // Threads started and not yet returned.
  size_t Running() const;
  size_t Max() const;

  // The owner of components that were given none.
  static CThreads& Default();

 private:
  struct Count;
  std::shared_ptr<Count> m_pCount;
};

// The owner given, or the default one.
inline CThreads& ThreadsOr(CThreads* p) { return p != nullptr ? *p : CThreads::Default(); }

}  // namespace veltroy
