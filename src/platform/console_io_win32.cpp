// The console on Windows. Ctrl+C, Ctrl+Break and closing the console arrive
// on a thread of the system (SetConsoleCtrlHandler); the handler sends a
// byte over a loopback connection whose other end the event loop watches
// like any socket.
#include "platform/console_io.h"

#include <io.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/socket_library.h"

namespace veltroy {

namespace {

// Atomic because the handler reads it on a system thread while the watch sets and clears it;
// g_receiver is touched only by the watch's own methods.
std::atomic<SOCKET> g_sender{INVALID_SOCKET};
SOCKET g_receiver = INVALID_SOCKET;

BOOL WINAPI OnConsoleControl(DWORD nEvent) {
  // FALSE hands the event to the next handler in the chain, as does the missing-socket case below.
  if (nEvent != CTRL_C_EVENT && nEvent != CTRL_BREAK_EVENT && nEvent != CTRL_CLOSE_EVENT) return FALSE;
  const SOCKET s = g_sender.load();
  if (s == INVALID_SOCKET) return FALSE;
  const char c = 1;
  send(s, &c, 1, 0);
  // TRUE ends the chain, so the default handler does not terminate the process on Ctrl+C.
  return TRUE;
}

// A connected pair of loopback sockets; false (nothing open) on failure.
bool LoopbackPair(SOCKET& a, SOCKET& b) {
  a = b = INVALID_SOCKET;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back into
  // addr for the connect below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bool bOk = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && listen(listener, 1) == 0;
  if (bOk) {
    a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The connection completes in the listener's backlog before accept is called, which is why one
    // thread can make both ends with blocking calls.
    bOk = a != INVALID_SOCKET && connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (bOk) {
    b = accept(listener, nullptr, nullptr);
    bOk = b != INVALID_SOCKET;
  }
  closesocket(listener);
  if (!bOk) {
    if (a != INVALID_SOCKET) closesocket(a);
    if (b != INVALID_SOCKET) closesocket(b);
    a = b = INVALID_SOCKET;
  }
  return bOk;
}

}  // namespace

namespace {

// A standard handle the process was given: a redirection (file, pipe) or an
// inherited console.
bool HasStdHandle(DWORD nWhich) {
  const HANDLE h = GetStdHandle(nWhich);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Points the C stream and the standard handle at the attached console.
void ReopenOnConsole(DWORD nWhich, FILE* pStream, const char* pszDevice, const char* pszMode) {
  if (!std::freopen(pszDevice, pszMode, pStream)) return;
  const intptr_t h = _get_osfhandle(_fileno(pStream));
  if (h != -1 && h != -2) SetStdHandle(nWhich, reinterpret_cast<HANDLE>(h));
}

}  // namespace

void AttachParentConsole() {
  // Redirected streams stay as they are; only those the process was started
  // without go to the parent's console.
  const bool bIn = HasStdHandle(STD_INPUT_HANDLE), bOut = HasStdHandle(STD_OUTPUT_HANDLE),
             bErr = HasStdHandle(STD_ERROR_HANDLE);
  if (bIn && bOut && bErr) return;
  if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!bOut) ReopenOnConsole(STD_OUTPUT_HANDLE, stdout, "CONOUT$", "w");
  if (!bErr) ReopenOnConsole(STD_ERROR_HANDLE, stderr, "CONOUT$", "w");
  if (!bIn) ReopenOnConsole(STD_INPUT_HANDLE, stdin, "CONIN$", "r");
}

bool IsTerminal(StdStream s) {
  const DWORD which = s == StdStream::kIn    ? STD_INPUT_HANDLE
                      : s == StdStream::kOut ? STD_OUTPUT_HANDLE
                                             : STD_ERROR_HANDLE;
  DWORD mode = 0;
  // The call succeeds only on a console handle, so input or output redirected to a file or pipe
  // gives false.
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

int StdinWatchFd() { return -1; }

long ReadStdin(void* pBuf, size_t nSize) {
  DWORD got = 0;
  // A pipe whose writer has gone is an error to ReadFile; it becomes 0, the end-of-input value
  // that read() gives on POSIX.
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), pBuf, static_cast<DWORD>(nSize), &got, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return static_cast<long>(got);
}

CInterruptWatch::CInterruptWatch() {
  StartSocketLibrary();
  SOCKET sender = INVALID_SOCKET;
  // On failure both sockets are invalid, no handler is installed and Fd() returns -1.
  if (!LoopbackPair(sender, g_receiver)) return;
  u_long nonBlocking = 1;
  // Drain reads until recv stops returning data; on a blocking socket it would hang once the bytes
  // were gone.
  ioctlsocket(g_receiver, FIONBIO, &nonBlocking);
  // Published before the handler is registered, so the first event already finds a socket to send
  // on.
  g_sender = sender;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

CInterruptWatch::~CInterruptWatch() {
  // Unregistered before the sender is closed, so later events no longer reach this handler.
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  const SOCKET s = g_sender.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) closesocket(s);
  if (g_receiver != INVALID_SOCKET) closesocket(g_receiver);
  g_receiver = INVALID_SOCKET;
}

int CInterruptWatch::Fd() const { return g_receiver == INVALID_SOCKET ? -1 : static_cast<int>(g_receiver); }

void CInterruptWatch::Drain(int fd) {
  char buf[16];
  while (recv(static_cast<SOCKET>(fd), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace veltroy
