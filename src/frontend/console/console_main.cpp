/*
 * Runs a whole install without a window and returns the process exit status. The command line is
 * parsed first, since parsing alone can end the run; its values then become ConsoleOptions, and
 * the optional run log is opened. A signal guard, an event loop, the face and the app are created
 * in that order and handed to RunSetup. Signals reach the install as bytes on a pipe whose read
 * end travels in the options. The final status is logged before the log is closed.
 */
#include "frontend/console/console_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/setup_app.h"
#include "cli/command_line.h"
#include "frontend/console/console_face.h"
#include "platform/event_loop.h"
#include "platform/run_log.h"
#include "platform/ui_texts.h"
#include "ui/run_setup.h"

namespace veltroy::console {

namespace {

// Read end, then write end; -1 means not open. It is global because a signal handler gets no
// pointer to the guard, so only one CSignalGuard may exist at a time.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  // write may change errno, and the interrupted code may be just about to read it after a failed
  // call of its own.
  int saved = errno;
  char c = 1;
  // The pipe does not block, so when it is full the byte is dropped. Nothing is lost by that: the
  // bytes already waiting keep the read end readable.
  ssize_t rc = ::write(g_signalPipe[1], &c, 1);
  (void)rc;
  errno = saved;
}

// SIGINT and SIGTERM become a byte on a pipe that the loop watches.
class CSignalGuard {
 public:
  CSignalGuard() {
    // Without a pipe no handler is installed, the previous signal handling stays in force and
    // ReadFd returns -1.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &m_oldInt);
    ::sigaction(SIGTERM, &sa, &m_oldTerm);
    m_bInstalled = true;
  }
  ~CSignalGuard() {
    // The old handlers come back before the pipe is closed; otherwise a late signal would write to
    // a closed descriptor, or to an unrelated one that had reused its number.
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
  // Tells the destructor that m_oldInt and m_oldTerm were filled in and may be restored.
  bool m_bInstalled = false;
  struct sigaction m_oldInt {};
  struct sigaction m_oldTerm {};
};

// A relative directory is taken from the working directory.
std::string AbsoluteDir(const std::string& strDir) {
  // An empty string passes through unchanged, because joining it to the working directory would
  // name the working directory itself.
  if (strDir.empty() || strDir.front() == '/') return strDir;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // When the working directory cannot be read, the relative path is kept as given.
  if (ec) return strDir;
  // From /home/u, "../apps/x" becomes /home/apps/x. The ".." is removed from the text alone,
  // without looking at symbolic links.
  return (cwd / strDir).lexically_normal().string();
}

}  // namespace

int Run(int argc, char** argv) {
  CLI::App cli{
      "veltroy-setup: installs the product from its installation server.\n"
      "Without a display, or with --silent, it runs without a window.",
      "veltroy-setup"};
  bool bSilent = false;
  std::string strDir;
  int nCarrier = 0;
  unsigned nStallSeconds = 120;
  cli.add_flag("--silent", bSilent,
               "install without asking: overwrite an existing directory, abort on a file "
               "that cannot be saved");
  cli.add_option("--dir", strDir,
                 "install directory; a relative DIR is taken relative to the working directory (default: the one "
                 "the dialog would show)")
      ->type_name("DIR");
  std::string strLog;
  cli.add_option("--log", strLog,
                 "append a time-stamped record of the run to FILE: every step, each server tried, each request and "
                 "reply (sizes only), every message and error")
      ->type_name("FILE");
  cli.add_option("--carrier", nCarrier, "network operator: 0 automatic, 1 Unicom, 2 Telecom, 3 other")
      ->check(CLI::Range(0, 3));
  cli.add_option("--stall-timeout", nStallSeconds,
                 "end with network error 10060 when the server brings nothing of what the install waits for "
                 "in this many seconds (keep-alives do not count)")
      ->check(CLI::Range(1u, 86400u));
  veltroy::cli::Describe(
      cli, "veltroy-setup",
      {{0, "the install completed and the main program was started (also after --help and --version)"},
       {1,
        "the install ended incomplete: aborted, stopped, interrupted, a file list, settings file or PublicMode "
        "flag that could not be written, a refused directory, a failed shortcut, a missing main program"},
       {veltroy::cli::kExitUsage, "the command line was not understood"},
       {255, "a network, protocol or server error, or a failed check of the build configuration"}});
  // A value here means the run ends at once with that status, before a log, a signal handler or
  // the loop exists.
  if (auto nExit = veltroy::cli::Parse(cli, argc, argv)) return *nExit;

  ConsoleOptions options;
  options.bSilent = bSilent;
  // Questions need a terminal on both stdin and stderr, while redrawing progress depends on stdout
  // alone. With only stdout redirected to a file, the run stays interactive but does not redraw
  // its progress.
  options.bInteractive = !bSilent && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
  options.bRedrawProgress = !bSilent && ::isatty(STDOUT_FILENO);
  // An empty --dir is given to the dialog as it is, which refuses it with
  // its own box; a relative one is made absolute here, so that every box and
  // line names the directory that is really written.
  if (cli.count("--dir")) options.strDir = AbsoluteDir(strDir);
  if (!strLog.empty()) {
    std::string strError;
    if (!OpenRunLog(strLog, strError)) {
      std::fprintf(stderr, "veltroy-setup: %s\n",
                   FormatText(UiText::kCannotWriteLog, strLog.c_str(), strError.c_str()).c_str());
      // A log that cannot be opened ends the run before the install begins.
      return cli::kExitUsage;
    }
    std::string strArgs;
    for (int i = 1; i < argc; ++i) strArgs += std::string(" ") + argv[i];
    RunLog(cli::VersionLine("veltroy-setup") + " started:" + strArgs);
  }
  options.nCarrier = nCarrier;
  // The range check on the option caps the product at 86400 * 1000 = 86,400,000, which fits a
  // 32-bit unsigned.
  options.nStallTimeoutMs = nStallSeconds * 1000u;

  // Declared before the loop, the face and the app, so it is destroyed after them and the
  // descriptor in the options stays open as long as they live.
  CSignalGuard signals;
  options.nSignalFd = signals.ReadFd();
  std::unique_ptr<IEventLoop> pLoop = MakePollLoop();
  CConsoleFace face(*pLoop, options);
  CSetupApp app;
  const int nExit = ExitStatus(RunSetup(app, face), face.Outcome());
  RunLog("exit status " + std::to_string(nExit));
  CloseRunLog();
  return nExit;
}

}  // namespace veltroy::console
