// Clearing of key material and hashing state that the optimizer may not drop
// even though the memory is never read again.
#pragma once

#include <cstddef>

namespace veltroy {

inline void SecureWipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
  // Keeps the stores ordered before anything the caller does next.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace veltroy
