/*
 * Builds the milliseconds in 64 bits, then keeps the low 32, which wrap about every 49.7 days.
 */
#include "platform/tick.h"

#include <time.h>

namespace veltroy {

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t nMs = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(nMs);
}

}  // namespace veltroy
