// A few worker threads shared by the whole process for work that splits into
// independent parts (deciphering a large piece of a CBC payload). Run hands
// the parts out to the workers and to the calling thread, and returns once
// every part is done; so a caller is held no longer than its share of the
// work. The workers start with the first Run that can use them and stop
// when the process ends.
//
// Runs do not nest or overlap: a Run while another one is going (from any
// thread, or from inside a part) does its parts itself, in order. Parts
// must not throw.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace veltroy {

class CWorkPool {
 public:
  // At most this many threads work on one Run, the caller included.
  static constexpr size_t kMaxWidth = 8;

  // The process's pool.
  static CWorkPool& Shared();

  // Threads that take part in a Run, the caller included (1: no workers).
  size_t Width();

  // fnPart(0) .. fnPart(nParts - 1), each once, some on other threads.
  void Run(size_t nParts, const std::function<void(size_t)>& fnPart);

  ~CWorkPool();
  CWorkPool(const CWorkPool&) = delete;
  CWorkPool& operator=(const CWorkPool&) = delete;

 private:
  CWorkPool() = default;
  struct State;
  State& Started();

  std::unique_ptr<State> m_pState;  // made on first use
};

}  // namespace veltroy
