#include "frontend/console/console_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>

#include "app/setup_app.h"
#include "frontend/console/console_face.h"
#include "platform/event_loop.h"
#include "ui/run_setup.h"

namespace veltroy::console {

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char c = 1;
  ssize_t rc = ::write(g_signalPipe[1], &c, 1);
  (void)rc;
  errno = saved;
}

// SIGINT and SIGTERM become a byte on a pipe that the loop watches.
class CSignalGuard {
 public:
  CSignalGuard() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &m_oldInt);
    ::sigaction(SIGTERM, &sa, &m_oldTerm);
    m_bInstalled = true;
  }
  ~CSignalGuard() {
    if (m_bInstalled) {
      ::sigaction(SIGINT, &m_oldInt, nullptr);
      ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    }
    for (int& fd : g_signalPipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int ReadFd() const { return g_signalPipe[0]; }

 private:
  bool m_bInstalled = false;
  struct sigaction m_oldInt {};
  struct sigaction m_oldTerm {};
};

}  // namespace

int Run(int argc, char** argv) {
  CLI::App cli{
      "veltroy-setup: installs the product from its installation server.\n"
      "Without a display, or with --silent, it runs without a window.",
      "veltroy-setup"};
  bool bSilent = false, bVersion = false;
  std::string strDir;
  int nCarrier = 0;
  unsigned nStallSeconds = 120;
  cli.add_flag("--silent", bSilent,
               "install without asking: overwrite an existing directory, abort on a file "
               "that cannot be saved");
  cli.add_option("--dir", strDir, "install directory (default: the one the dialog would show)");
  cli.add_option("--carrier", nCarrier, "network operator: 0 automatic, 1 Unicom, 2 Telecom, 3 other")
      ->check(CLI::Range(0, 3));
  cli.add_option("--stall-timeout", nStallSeconds,
                 "end with network error 10060 when the server brings nothing of what the install waits for "
                 "in this many seconds (keep-alives do not count)")
      ->check(CLI::Range(1u, 86400u));
  cli.add_flag("--version", bVersion, "print the version and exit");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (bVersion) {
    std::puts("veltroy-setup 1.0.0");
    return 0;
  }

  ConsoleOptions options;
  options.bSilent = bSilent;
  options.bInteractive = !bSilent && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
  options.bRedrawProgress = !bSilent && ::isatty(STDOUT_FILENO);
  if (!strDir.empty()) options.strDir = strDir;
  options.nCarrier = nCarrier;
  options.nStallTimeoutMs = nStallSeconds * 1000u;

  CSignalGuard signals;
  options.nSignalFd = signals.ReadFd();
  std::unique_ptr<IEventLoop> pLoop = MakePollLoop();
  CConsoleFace face(*pLoop, options);
  CSetupApp app;
  const int nCode = RunSetup(app, face);
  return ExitStatus(nCode, face.Outcome());
}

}  // namespace veltroy::console
