/*
 * Answers terminal and input questions straight from the standard descriptors, and turns SIGINT
 * and SIGTERM into bytes on a pipe. The constructor opens the pipe before it installs the handler,
 * the event loop watches the read end, and Drain empties it. Pipe and saved handlers are globals
 * because a signal handler receives no object.
 */
#include "platform/console_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace veltroy {

namespace {

int g_signalPipe[2] = {-1, -1};
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};
bool g_bInstalled = false;

// Only write is called, which is allowed in a signal handler, and errno is restored for the
// interrupted code. If the pipe is full the byte is lost, but those waiting already wake the loop.
void OnSignal(int) {
  int saved = errno;
  char c = 1;
  ssize_t rc = ::write(g_signalPipe[1], &c, 1);
  (void)rc;
  errno = saved;
}

}  // namespace

void AttachParentConsole() {}

bool IsTerminal(StdStream s) {
  return ::isatty(s == StdStream::kIn ? STDIN_FILENO : s == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

int StdinWatchFd() { return STDIN_FILENO; }

long ReadStdin(void* pBuf, size_t nSize) { return static_cast<long>(::read(STDIN_FILENO, pBuf, nSize)); }

// SIGINT and SIGTERM become a byte on a pipe.
CInterruptWatch::CInterruptWatch() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_oldInt);
  ::sigaction(SIGTERM, &sa, &g_oldTerm);
  g_bInstalled = true;
}

CInterruptWatch::~CInterruptWatch() {
  if (g_bInstalled) {
    ::sigaction(SIGINT, &g_oldInt, nullptr);
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
    g_bInstalled = false;
  }
  // Closed only after the old handlers are back, so OnSignal cannot write to a closed descriptor.
  for (int& fd : g_signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int CInterruptWatch::Fd() const { return g_signalPipe[0]; }

void CInterruptWatch::Drain(int fd) {
  char buf[16];
  // Ends on an empty pipe only because the descriptor is non-blocking.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace veltroy
