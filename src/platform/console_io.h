// The console of the faces without a window: whether a standard stream is a
// terminal, reading the standard input, and interrupt requests (Ctrl+C, a
// termination request) as a descriptor the event loop watches.
#pragma once

#include <cstddef>

namespace veltroy {

// The installer is a window program on Windows (no console flashes up when
// it is started from the desktop). The faces without a window call this
// first: it attaches to the console of the program that started it, if any,
// and points the standard streams that were not redirected at it, so that a
// terminal sees the output. Nothing to do on POSIX.
void AttachParentConsole();

enum class StdStream { kIn, kOut, kErr };
bool IsTerminal(StdStream s);

// The standard input as the event loop watches it (-1 where it cannot be
// watched: on Windows a console is no socket, so no typed answers there).
int StdinWatchFd();
// One read of the standard input: bytes read, 0 at its end, -1 on error.
long ReadStdin(void* pBuf, size_t nSize);

// Turns interrupt requests into readable bytes on Fd() while it lives (a
// pipe written from the signal handler on POSIX, a loopback socket written
// from the console control handler on Windows). One at a time.
class CInterruptWatch {
 public:
  CInterruptWatch();
  ~CInterruptWatch();
  CInterruptWatch(const CInterruptWatch&) = delete;
  CInterruptWatch& operator=(const CInterruptWatch&) = delete;
  // -1 when interrupts could not be hooked.
  int Fd() const;
  // Takes every byte waiting on fd.
  static void Drain(int fd);
};

}  // namespace veltroy
