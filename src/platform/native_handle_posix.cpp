/*
 * Closes descriptors with close(2), skipping kNoHandle so that a released CNativeHandle closes
 * nothing.
 */
#include "platform/native_handle.h"

#include <unistd.h>

namespace veltroy {

void CloseNativeHandle(NativeHandle h) {
  if (h != kNoHandle) ::close(static_cast<int>(h));
}

}  // namespace veltroy
