#include <windows.h>

#include "platform/tick.h"

namespace veltroy {

uint32_t TickCount() { return static_cast<uint32_t>(GetTickCount64()); }

}  // namespace veltroy
