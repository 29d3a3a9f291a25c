#include "platform/socket_library.h"

#include <winsock2.h>

namespace veltroy {

// WinSock 2.2 for the whole run; never torn down before the process ends.
bool StartSocketLibrary() {
  static const bool bStarted = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return bStarted;
}

}  // namespace veltroy
