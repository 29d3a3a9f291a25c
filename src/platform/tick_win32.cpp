/*
 * Keeps the low 32 bits, so 4294967296 ms reads as 0.
 */
#include "platform/tick.h"

#include <windows.h>

namespace veltroy {

uint32_t TickCount() { return static_cast<uint32_t>(GetTickCount64()); }

}  // namespace veltroy
