// Milliseconds since an arbitrary start (the monotonic clock), 32 bits,
// wrapping like the desktop's tick count.
#pragma once

#include <cstdint>

namespace veltroy {

uint32_t TickCount();

}  // namespace veltroy
