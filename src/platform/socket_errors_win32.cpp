// On Windows the socket calls report WinSock numbers already (and
// getaddrinfo's EAI_* values are WinSock numbers too); only C library errno
// values that reach a socket path need mapping.
#include <cerrno>

#include "platform/socket_errors.h"

namespace veltroy {

int WinSockFromErrno(int err) {
  if (err >= 10000 && err < 12000) return err;
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return kWsaEIntr;
    case EBADF:
      return kWsaEBadF;
    case EACCES:
      return kWsaEAcces;
    case EFAULT:
      return kWsaEFault;
    case EINVAL:
      return kWsaEInval;
    case EMFILE:
      return kWsaEMFile;
    case ENOMEM:
      return kWsaENoBufs;
    default:
      return kWsaENetDown;
  }
}

int WinSockFromGai(int gaiErr, int sysErrno) {
  if (gaiErr == 0) return 0;
  if (gaiErr >= 10000 && gaiErr < 12000) return gaiErr;
  return WinSockFromErrno(sysErrno ? sysErrno : gaiErr);
}

}  // namespace veltroy
