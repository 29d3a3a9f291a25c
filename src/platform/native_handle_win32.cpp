#include <windows.h>

#include "platform/native_handle.h"

namespace veltroy {

void CloseNativeHandle(NativeHandle h) {
  if (h != kNoHandle && h != 0) ::CloseHandle(reinterpret_cast<HANDLE>(h));
}

}  // namespace veltroy
