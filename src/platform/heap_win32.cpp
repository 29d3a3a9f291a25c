// The Windows heap keeps freed blocks for reuse by itself, and commits pages
// as they are touched without the cost the Linux side avoids: nothing to do.
#include "platform/heap.h"

namespace veltroy {

void TuneHeapForTransfers() {}

void PrefaultBlock(void*, size_t) {}

}  // namespace veltroy
