// WinSock: errors are WinSock numbers already; sockets are handles, kept in
// an int as the loop's watches are (WinSock handles are small numbers).
#include "platform/socket_calls.h"

#include "platform/socket_errors.h"
#include "platform/socket_library.h"

namespace veltroy::sockcall {

int LastError() { return WSAGetLastError(); }
int ToWinSock(int err) { return err; }
bool Interrupted(int err) { return err == WSAEINTR; }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
// WinSock reports a started non-blocking connect as WSAEWOULDBLOCK, so this overlaps with
// WouldBlock. Which one applies depends on the call that failed.
bool InProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

bool IsConnectionFailure(int err) {
  switch (err) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAETIMEDOUT:
    case WSAENETRESET:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    // Stands where the POSIX list has EPIPE: sending after the connection's sending side was shut
    // down.
    case WSAESHUTDOWN:
      return true;
    default:
      return false;
  }
}

int TimedOutError() { return WSAETIMEDOUT; }
int AddressNotAvailableError() { return WSAEADDRNOTAVAIL; }

int OpenStream(int family) {
  // WinSock calls fail until the library has been started; doing it here spares callers a separate
  // step.
  if (!StartSocketLibrary()) {
    WSASetLastError(WSANOTINITIALISED);
    return -1;
  }
  const SOCKET s =
      WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  // The handle must fit into a positive int, since -1 means failure. The error is set after
  // closesocket, which could overwrite it; a failed switch to non-blocking mode is therefore
  // reported as WSAEMFILE too.
  if (s > 0x7fffffff || !SetNonBlocking(static_cast<int>(s))) {
    closesocket(s);
    WSASetLastError(WSAEMFILE);
    return -1;
  }
  return static_cast<int>(s);
}

void CloseSocket(int fd) { closesocket(static_cast<SOCKET>(fd)); }

bool SetNonBlocking(int fd) {
  u_long on = 1;
  return ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) == 0;
}

// A handle cannot take another's number: the socket moves to the fresh one.
int ReplaceDescriptor(int fresh, int old) {
  // The caller must go on with the returned number and move its watches to it: with fresh 512 and
  // old 480 the result is 512, and 480 is closed.
  closesocket(static_cast<SOCKET>(old));
  return fresh;
}

int PendingError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return WSAGetLastError();
  return err;
}

int BytesWaiting(int fd) {
  u_long pending = 0;
  // FIONREAD fills a u_long here, not an int as on POSIX.
  return ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &pending) == 0 ? static_cast<int>(pending) : 0;
}

int PeekOne(int fd) {
  char byte;
  // There is no per-call flag against waiting here, so this relies on the socket being
  // non-blocking, as OpenStream makes it; on a blocking one it would wait for data.
  const int n = recv(static_cast<SOCKET>(fd), &byte, 1, MSG_PEEK);
  return n < 0 ? -1 : (n == 0 ? 0 : 1);
}

int Recv(int fd, void* p, int n) { return recv(static_cast<SOCKET>(fd), static_cast<char*>(p), n, 0); }
// Windows has no SIGPIPE, so no flag is needed to hold a signal back.
int Send(int fd, const void* p, int n) { return send(static_cast<SOCKET>(fd), static_cast<const char*>(p), n, 0); }

}  // namespace veltroy::sockcall
