// WinSock error numbers: the codes users and support staff know from the
// installer's network error box. Every socket error is reported as one.
#pragma once

namespace veltroy {

enum WinSockError : int {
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
};

// errno → WinSock number (unknown values map to themselves + 10000 when
// that is a WinSock range, else to 10050 network down).
int WinSockFromErrno(int err);

}  // namespace veltroy
