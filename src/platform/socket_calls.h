// The few socket system calls under CAsyncSocket, one set per system, so
// that one state machine (async_socket.cpp) serves both. Errors are the
// system's own numbers (errno, or WinSock's on Windows) until ToWinSock.
// Internal to src/platform.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace veltroy::sockcall {

#ifdef _WIN32
using AddrLen = int;
#else
using AddrLen = socklen_t;
#endif

// The error of the last call on this thread.
int LastError();
int ToWinSock(int err);
bool Interrupted(int err);
bool WouldBlock(int err);
bool InProgress(int err);  // a non-blocking connect under way
bool IsConnectionFailure(int err);
int TimedOutError();
int AddressNotAvailableError();

// A non-blocking, non-inherited stream socket; -1 on failure.
int OpenStream(int family);
void CloseSocket(int fd);
bool SetNonBlocking(int fd);
// Puts fresh in the place of old so that old's number stays valid where the
// system allows it (dup3); returns the number the socket has from now on, or
// -1 (fresh is closed either way).
int ReplaceDescriptor(int fresh, int old);
// SO_ERROR, or the call's own error.
int PendingError(int fd);
// Bytes waiting to be read (0 when unknown).
int BytesWaiting(int fd);
// -1, 0 at end of stream, 1 when data waits; does not take it.
int PeekOne(int fd);
int Recv(int fd, void* p, int n);
int Send(int fd, const void* p, int n);  // never raises a signal

}  // namespace veltroy::sockcall
