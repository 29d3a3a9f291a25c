// A move-only heap block with its length: the frames, encoded messages and
// decoded messages that the message socket passes around. Whoever holds the
// object owns the bytes; moving it hands them on.
//
// Large blocks are about to be filled whole; whoever allocates one may have
// it backed with memory in one call (a BackingFn from the platform) instead
// of a fault per page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace veltroy {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept : m_p(std::move(other.m_p)), m_n(std::exchange(other.m_n, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    m_p = std::move(other.m_p);
    m_n = std::exchange(other.m_n, 0);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // How blocks of kPrefaultBytes and more are backed with memory at once.
  using BackingFn = void (*)(void*, size_t);
  static constexpr size_t kPrefaultBytes = size_t{256} << 10;

  // A block of n uninitialised bytes; an empty buffer when n is 0 or the
  // allocation failed (no exception leaves here). A large block is backed by
  // fnBacking (when given) at once: it is about to be filled whole.
  static ByteBuffer Allocate(size_t n, BackingFn fnBacking = nullptr) {
    ByteBuffer b;
    if (n == 0) return b;
    try {
      b.m_p = std::make_unique_for_overwrite<uint8_t[]>(n);
      b.m_n = n;
    } catch (const std::bad_alloc&) {
      b.m_p.reset();
      return b;
    }
    if (n >= kPrefaultBytes && fnBacking != nullptr) fnBacking(b.m_p.get(), n);
    return b;
  }
  // A block holding a copy of p[0..n).
  static ByteBuffer CopyOf(const void* p, size_t n) {
    ByteBuffer b = Allocate(n);
    if (b) std::memcpy(b.data(), p, n);
    return b;
  }

  uint8_t* data() { return m_p.get(); }
  const uint8_t* data() const { return m_p.get(); }
  size_t size() const { return m_n; }
  bool empty() const { return m_n == 0; }
  explicit operator bool() const { return m_p != nullptr; }
  uint8_t& operator[](size_t i) { return m_p[i]; }
  const uint8_t& operator[](size_t i) const { return m_p[i]; }

  // Hands the block on (to a holder outside the message socket's types).
  std::unique_ptr<uint8_t[]> Release() {
    m_n = 0;
    return std::move(m_p);
  }

  // Frees the bytes now.
  void reset() {
    m_p.reset();
    m_n = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> m_p;
  size_t m_n = 0;
};

}  // namespace veltroy
