/*
 * Maps the socket operations onto Linux-style system calls that report failure through a return
 * value and errno. Callers read LastError directly after a failed call, classify the raw number
 * with the predicates, and convert it with ToWinSock only for reporting. No state is kept here
 * besides the descriptors themselves.
 */
#include "platform/socket_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_errors.h"

namespace veltroy::sockcall {

int LastError() { return errno; }
int ToWinSock(int err) { return WinSockFromErrno(err); }
bool Interrupted(int err) { return err == EINTR; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool InProgress(int err) { return err == EINPROGRESS || err == EAGAIN; }

bool IsConnectionFailure(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case ENETRESET:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

int TimedOutError() { return ETIMEDOUT; }
int AddressNotAvailableError() { return EADDRNOTAVAIL; }

// Setting both flags at creation leaves no moment in which another thread's fork and exec could
// inherit the descriptor.
int OpenStream(int family) { return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }
void CloseSocket(int fd) { close(fd); }

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

// dup3 closes old and gives its number to the new socket in one step. close may overwrite errno,
// so the error of dup3 is saved around it.
int ReplaceDescriptor(int fresh, int old) {
  const int rc = dup3(fresh, old, O_CLOEXEC);
  const int err = errno;
  close(fresh);
  errno = err;
  return rc < 0 ? -1 : old;
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same error.
int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int BytesWaiting(int fd) {
  int pending = 0;
  return ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

int PeekOne(int fd) {
  char byte;
  // MSG_DONTWAIT keeps this from blocking even on a blocking socket; no data yet gives -1 with
  // EAGAIN.
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 ? -1 : (n == 0 ? 0 : 1);
}

int Recv(int fd, void* p, int n) { return static_cast<int>(recv(fd, p, static_cast<size_t>(n), 0)); }
int Send(int fd, const void* p, int n) { return static_cast<int>(send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL)); }

}  // namespace veltroy::sockcall
