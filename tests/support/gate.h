// A gate that work on another thread waits at until the test opens it. The
// wait has a deadline: code that holds the test's own thread while the
// gate is shut then fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veltroy::testing {

class CGate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bOpen = true;
    }
    m_cv.notify_all();
  }
  // True when opened before the deadline.
  bool Wait(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, deadline, [this] { return m_bOpen; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

}  // namespace veltroy::testing
