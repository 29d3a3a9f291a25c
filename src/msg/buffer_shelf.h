// Buffers of one size kept for the next pieces of work, across files and
// replies: a buffer freed and allocated again for every 256 KiB of a
// release costs the system a page fault per page each time. Any thread may
// take and give; at most nKept buffers are kept, the rest are freed.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace veltroy {

template <class Buffer>
class CBufferShelf {
 public:
  explicit CBufferShelf(size_t nKept) : m_nKept(nKept) {}
  CBufferShelf(const CBufferShelf&) = delete;
  CBufferShelf& operator=(const CBufferShelf&) = delete;

  // The buffer given last, if one is kept.
  std::optional<Buffer> Take() {
    std::lock_guard lock(m_m);
    if (m_kept.empty()) return std::nullopt;
    std::optional<Buffer> b(std::move(m_kept.back()));
    m_kept.pop_back();
    return b;
  }
  // Keeps b while there is room (b is left as it is otherwise).
  void Give(Buffer&& b) {
    std::lock_guard lock(m_m);
    if (m_kept.size() >= m_nKept) return;
    try {
      m_kept.push_back(std::move(b));
    } catch (const std::bad_alloc&) {
      // Not kept: the caller frees it.
    }
  }

 private:
  const size_t m_nKept;
  std::mutex m_m;
  std::vector<Buffer> m_kept;
};

}  // namespace veltroy
