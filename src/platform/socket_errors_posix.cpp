// errno and resolver codes as the WinSock numbers the installer reports.
#include "platform/socket_errors.h"

#include <netdb.h>

#include <cerrno>

namespace veltroy {

// A plain table from errno to WinSock number. Numbers without a name in WinSockError are written
// out beside their errno. Several errno values may share one result, so the mapping cannot be
// turned back.
int WinSockFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return kWsaEIntr;
    case EBADF:
      return kWsaEBadF;
    // Linux can report EPERM when a local firewall rule forbids the traffic; for the user that is
    // the same refusal as EACCES.
    case EACCES:
    case EPERM:
      return kWsaEAcces;
    case EFAULT:
      return kWsaEFault;
    case EINVAL:
      return kWsaEInval;
    // The limit of the process and that of the whole system both come out as too many open files,
    // 10024.
    case EMFILE:
    case ENFILE:
      return kWsaEMFile;
#if EAGAIN != EWOULDBLOCK
    // Where both names have one value, a second case label for it would not compile, hence the
    // guard around it.
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return kWsaEWouldBlock;
    case EINPROGRESS:
      return kWsaEInProgress;
    case EALREADY:
      return kWsaEAlready;
    case ENOTSOCK:
      return kWsaENotSock;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return kWsaEMsgSize;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EPFNOSUPPORT:
      return 10046;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return kWsaEAddrInUse;
    case EADDRNOTAVAIL:
      return kWsaEAddrNotAvail;
    case ENETDOWN:
      return kWsaENetDown;
    case ENETUNREACH:
      return kWsaENetUnreach;
    case ENETRESET:
      return kWsaENetReset;
    case ECONNABORTED:
      return kWsaEConnAborted;
    case ECONNRESET:
    case EPIPE:  // writing to a connection the peer has reset
      return kWsaEConnReset;
    // WinSock has no separate number for memory running out here; both shortages become 10055.
    case ENOBUFS:
    case ENOMEM:
      return kWsaENoBufs;
    case EISCONN:
      return kWsaEIsConn;
    case ENOTCONN:
      return kWsaENotConn;
    case ESHUTDOWN:
      return kWsaEShutdown;
    case ETOOMANYREFS:
      return 10059;
    case ETIMEDOUT:
      return kWsaETimedOut;
    case ECONNREFUSED:
      return kWsaEConnRefused;
    case ELOOP:
      return 10062;
    case ENAMETOOLONG:
      return 10063;
    case EHOSTDOWN:
      return kWsaEHostDown;
    case EHOSTUNREACH:
      return kWsaEHostUnreach;
    default:
      // An errno without a case is reported as 10050, whatever its value.
      return kWsaENetDown;
  }
}

// sysErrno is looked at only for EAI_SYSTEM, so callers may pass it along with other results. It
// must be errno as getaddrinfo left it, saved before another call changes it.
int WinSockFromGai(int gaiErr, int sysErrno) {
  switch (gaiErr) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    // Not defined by every system's netdb.h, as with EAI_NODATA below, so both are compiled in
    // only where they exist.
    case EAI_ADDRFAMILY:
#endif
      return kWsaHostNotFound;
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_FAIL:
      return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return kWsaNoData;
#endif
    case EAI_MEMORY:
      return kWsaENoBufs;
    case EAI_SYSTEM:
      // With ECONNREFUSED this gives 10061; with no errno at hand the result is 11003 rather than
      // 0, which would read as success.
      return sysErrno != 0 ? WinSockFromErrno(sysErrno) : kWsaNoRecovery;
    default:
      // Remaining codes, such as EAI_SERVICE or EAI_FAMILY, are treated as failures that a retry
      // will not cure.
      return kWsaNoRecovery;
  }
}

}  // namespace veltroy
