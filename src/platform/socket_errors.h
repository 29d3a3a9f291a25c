// WinSock error numbers: the codes users and support staff know from the
// installer's network error box. Every socket error is reported as one.
#pragma once

namespace veltroy {

enum WinSockError : int {
  kWsaEIntr = 10004,
  kWsaEBadF = 10009,
  kWsaEAcces = 10013,
  kWsaEFault = 10014,
  kWsaEInval = 10022,
  kWsaEMFile = 10024,
  kWsaEWouldBlock = 10035,
  kWsaEInProgress = 10036,
  kWsaEAlready = 10037,
  kWsaENotSock = 10038,
  kWsaEMsgSize = 10040,
  kWsaEAddrInUse = 10048,
  kWsaEAddrNotAvail = 10049,
  kWsaENetDown = 10050,
  kWsaENetUnreach = 10051,
  kWsaENetReset = 10052,
  kWsaEConnAborted = 10053,
  kWsaEConnReset = 10054,
  kWsaENoBufs = 10055,
  kWsaEIsConn = 10056,
  kWsaENotConn = 10057,
  kWsaEShutdown = 10058,
  kWsaETimedOut = 10060,
  kWsaEConnRefused = 10061,
  kWsaEHostDown = 10064,
  kWsaEHostUnreach = 10065,
  kWsaHostNotFound = 11001,
  kWsaTryAgain = 11002,
  kWsaNoRecovery = 11003,
  kWsaNoData = 11004,
};

// errno → WinSock number (unknown values map to themselves + 10000 when
// that is a WinSock range, else to 10050 network down).
int WinSockFromErrno(int err);

// getaddrinfo result → WinSock number (EAI_NONAME → 11001 host not found,
// EAI_AGAIN → 11002, EAI_FAIL → 11003, EAI_NODATA → 11004, EAI_SYSTEM → the
// errno mapping of sysErrno). 0 stays 0.
int WinSockFromGai(int gaiErr, int sysErrno = 0);

}  // namespace veltroy
