/*
 * Closes handles with CloseHandle, skipping null as well as kNoHandle, since Win32 calls differ in
 * which they return on failure.
 */
#include "platform/native_handle.h"

#include <windows.h>

namespace veltroy {

void CloseNativeHandle(NativeHandle h) {
  if (h != kNoHandle && h != 0) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace veltroy
