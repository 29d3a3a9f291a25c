// A handle of the system that closes itself: a file descriptor on POSIX, a
// HANDLE on Windows. Both fit an intptr_t and both call -1 "none".
#pragma once

#include <cstdint>

namespace veltroy {

using NativeHandle = std::intptr_t;
constexpr NativeHandle kNoHandle = -1;

// Closes h (a no-op for kNoHandle).
void CloseNativeHandle(NativeHandle h);

class CNativeHandle {
 public:
  CNativeHandle() = default;
  explicit CNativeHandle(NativeHandle h) : m_h(h) {}
  ~CNativeHandle() { CloseNativeHandle(m_h); }
  CNativeHandle(CNativeHandle&& o) noexcept : m_h(o.Release()) {}
  CNativeHandle& operator=(CNativeHandle&& o) noexcept {
    if (this != &o) {
      CloseNativeHandle(m_h);
      m_h = o.Release();
    }
    return *this;
  }
  CNativeHandle(const CNativeHandle&) = delete;
  CNativeHandle& operator=(const CNativeHandle&) = delete;

  NativeHandle Get() const { return m_h; }
  bool Valid() const { return m_h != kNoHandle; }
  NativeHandle Release() {
    NativeHandle h = m_h;
    m_h = kNoHandle;
    return h;
  }

 private:
  NativeHandle m_h = kNoHandle;
};

}  // namespace veltroy

namespace veltroy {

// An open directory (what the file-system calls below take).
using CDirHandle = CNativeHandle;

}  // namespace veltroy
