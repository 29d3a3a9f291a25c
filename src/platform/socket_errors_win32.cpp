// On Windows the socket calls report WinSock numbers already (and
// getaddrinfo's EAI_* values are WinSock numbers too); a C library errno
// never describes a socket here, so it only says that the network failed.
#include "platform/socket_errors.h"

#include <cerrno>

namespace veltroy {

int WinSockFromErrno(int err) {
  if (err == 0 || (err >= 10000 && err < 12000)) return err;
  return err == ENOMEM ? kWsaENoBufs : kWsaENetDown;
}

int WinSockFromGai(int gaiErr, int sysErrno) {
  if (gaiErr == 0) return 0;
  if (gaiErr >= 10000 && gaiErr < 12000) return gaiErr;
  return WinSockFromErrno(sysErrno ? sysErrno : gaiErr);
}

}  // namespace veltroy
