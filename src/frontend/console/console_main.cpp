#include "frontend/console/console_main.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/setup_app.h"
#include "cli/command_line.h"
#include "frontend/console/console_face.h"
#include "net/proxy_settings.h"
#include "net/rate_limit.h"
#include "platform/console_io.h"
#include "platform/event_loop.h"
#include "platform/run_log.h"
#include "platform/ui_texts.h"
#include "ui/run_setup.h"

namespace veltroy::console {

namespace {

// A relative directory is taken from the working directory.
std::string AbsoluteDir(const std::string& strDir) {
  if (strDir.empty()) return strDir;
  // UTF-8 in and out on every system (a std::filesystem::path speaks the
  // ANSI code page on Windows); '/' separates, as everywhere in our paths.
  std::filesystem::path dir(std::u8string(strDir.begin(), strDir.end()));
  if (!dir.is_absolute()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return strDir;
    dir = (cwd / dir).lexically_normal();
  }
  const std::u8string u8 = dir.generic_u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

int Run(int argc, char** argv, const UninstallBoxes& boxes) {
  CLI::App cli{
      "veltroy-setup: installs the product from its installation server.\n"
      "Without a display, or with --silent, it runs without a window.",
      "veltroy-setup"};
  bool bSilent = false;
  std::string strDir;
  int nCarrier = 0;
  unsigned nStallSeconds = 120;
  bool bDurable = false;
  bool bUninstall = false;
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
  cli.add_flag("--durable", bDurable,
               "flush every file to the disk before the installation is replaced, so that even a power cut at any "
               "moment leaves the old or the new installation whole (costs the disk's write time)");
  cli.add_flag("--uninstall", bUninstall,
               "remove the installation in --dir DIR (default: the registered one): exactly the files the install "
               "put there, its records, shortcut and registry values, and the folders left empty; asks first "
               "unless --silent");
  std::string strProxy;
  cli.add_option("--proxy", strProxy,
                 "connect through this proxy: http://[user:password@]host[:port] (CONNECT), "
                 "socks5://[user:password@]host[:port] (names resolved here), socks5h://... (names resolved by the "
                 "proxy), or none (direct, whatever the environment says). Without it: all_proxy, https_proxy, "
                 "http_proxy (no_proxy lists hosts that bypass them), else the system's settings")
      ->type_name("URL");
  std::string strLimitRate;
  cli.add_option("--limit-rate", strLimitRate,
                 "receive at most RATE bytes per second: a number with an optional K, M or G suffix (500K, 2M; "
                 "powers of 1024); overrides the build's net.limit-rate")
      ->type_name("RATE");
  veltroy::cli::Describe(
      cli, "veltroy-setup",
      {{0,
        "the install completed and the main program was started (also after --help and --version); with "
        "--uninstall: the installation was removed"},
       {1,
        "the install ended incomplete: aborted, stopped, interrupted, a file list, settings file or PublicMode "
        "flag that could not be written, a refused directory, a failed shortcut, a missing main program; with "
        "--uninstall: refused (no file list), declined, or a file that could not be removed"},
       {veltroy::cli::kExitUsage, "the command line was not understood"},
       {255,
        "a network, protocol or server error, a release refused because an entry cannot be written where it "
        "belongs, another installer at work in the directory, or a failed check of the build configuration"}});
  if (auto nExit = veltroy::cli::Parse(cli, argc, argv)) return *nExit;
  CSetupApp app;
  if (cli.count("--proxy")) {
    std::string strError;
    ProxySettings proxy;
    if (!ParseProxyUrl(strProxy, proxy, strError)) {
      std::fprintf(stderr, "veltroy-setup: --proxy: %s\n", strError.c_str());
      return cli::kExitUsage;
    }
    app.m_proxyRoute.proxy = proxy;
    app.m_bProxyChosen = true;
  }
  if (cli.count("--limit-rate")) {
    std::string strError;
    if (!ParseRate(strLimitRate, app.m_nLimitRate, strError)) {
      std::fprintf(stderr, "veltroy-setup: --limit-rate: %s\n", strError.c_str());
      return cli::kExitUsage;
    }
    app.m_bLimitRateGiven = true;
  }

  ConsoleOptions options;
  options.bSilent = bSilent;
  options.bInteractive = !bSilent && StdinWatchFd() >= 0 && IsTerminal(StdStream::kIn) && IsTerminal(StdStream::kErr);
  options.bRedrawProgress = !bSilent && IsTerminal(StdStream::kOut);
  // An empty --dir is given to the dialog as it is, which refuses it with
  // its own box; a relative one is made absolute here, so that every box and
  // line names the directory that is really written.
  if (cli.count("--dir")) options.strDir = AbsoluteDir(strDir);
  if (!strLog.empty()) {
    std::string strError;
    if (!OpenRunLog(strLog, strError)) {
      std::fprintf(stderr, "veltroy-setup: %s\n",
                   FormatText(UiText::kCannotWriteLog, strLog.c_str(), strError.c_str()).c_str());
      return cli::kExitUsage;
    }
    std::string strArgs;
    // A proxy URL's password stays out of the log.
    for (int i = 1; i < argc; ++i) strArgs += " " + RedactProxyPassword(argv[i]);
    RunLog(cli::VersionLine("veltroy-setup") + " started:" + strArgs);
  }
  if (bUninstall) {
    UninstallOptions uninstall;
    uninstall.bSilent = bSilent;
    uninstall.bHasDir = cli.count("--dir") > 0;
    uninstall.strDir = options.strDir ? *options.strDir : std::string();
    const int nExit = RunUninstallCommand(uninstall, boxes);
    RunLog("exit status " + std::to_string(nExit));
    CloseRunLog();
    return nExit;
  }
  options.nCarrier = nCarrier;
  options.pProxyRoute = &app.m_proxyRoute;
  options.nStallTimeoutMs = nStallSeconds * 1000u;

  CInterruptWatch interrupts;
  options.nSignalFd = interrupts.Fd();
  std::unique_ptr<IEventLoop> pLoop = MakePollLoop();
  CConsoleFace face(*pLoop, options);
  app.m_bDurable = bDurable;
  const int nExit = ExitStatus(RunSetup(app, face), face.Outcome());
  RunLog("exit status " + std::to_string(nExit));
  CloseRunLog();
  return nExit;
}

}  // namespace veltroy::console
