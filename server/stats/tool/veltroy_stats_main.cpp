// veltroy-stats: the statistics dispatcher on its own, for product makers who
// run it apart from the installation server.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/command_line.h"
#include "cli/config_reload.h"
#include "common/log.h"
#include "stats/stats_dispatcher.h"

namespace {

// SIGHUP: the --config file is read again for --products (the file is read
// again too), --retain-days and --log-level; the options on the command line keep their
// values. The rest (address, database, threads, limits) needs a restart.
void Reload(int argc, char** argv, veltroy::stats::CStatsDispatcher& dispatcher,
            const veltroy::stats::DispatcherOptions& initial, const std::string& strLevel) {
  using namespace veltroy::server;
  // Starts from the values the program was started with, not from those of the last reload. An
  // option since removed from the file therefore returns to its startup value.
  veltroy::stats::ReloadableOptions live;
  live.strProductsFile = initial.strProductsFile;
  live.nRetainDays = initial.nRetainDays;
  std::string strNewLevel = strLevel, strError;
  const std::string strConfig = veltroy::cli::ConfigFileOf(argc, argv);
  if (!strConfig.empty()) {
    CLI::App app;
    // An option given on the command line is not registered here, so the file's value has no way
    // into live or strNewLevel.
    if (!veltroy::cli::GivenOnCommandLine(argc, argv, "--products")) app.add_option("--products", live.strProductsFile);
    if (!veltroy::cli::GivenOnCommandLine(argc, argv, "--log-level")) app.add_option("--log-level", strNewLevel);
    if (!veltroy::cli::GivenOnCommandLine(argc, argv, "--retain-days"))
      app.add_option("--retain-days", live.nRetainDays)->check(CLI::Range(0, 100000));
    if (!veltroy::cli::ReparseConfig(app, strConfig, strError))
      return LogLine(ELogLevel::kError, "veltroy-stats: reload: " + strError + "; nothing changed");
  }
  ELogLevel level = ELogLevel::kInfo;
  // The option above has no list of allowed names, so a bad level from the file is caught here.
  // This has to precede dispatcher.Reload, after which "nothing changed" would no longer be true.
  if (!ParseLogLevel(strNewLevel, level))
    return LogLine(ELogLevel::kError, "veltroy-stats: reload: log-level \"" + strNewLevel +
                                          "\" is not error, warning, info or debug; nothing changed");
  if (!dispatcher.Reload(live, strError))
    return LogLine(ELogLevel::kError, "veltroy-stats: reload: " + strError + "; nothing changed");
  // Set only once the dispatcher has accepted its part, so a refused reload leaves the log level
  // alone too.
  SetLogLevel(level);
  LogLine("veltroy-stats: reload: products " + (live.strProductsFile.empty() ? "(none)" : live.strProductsFile) +
          ", log-level " + strNewLevel + ", retain-days " + std::to_string(live.nRetainDays));
}

}  // namespace

// Reads the options, blocks the signals, starts the dispatcher and then spends its life waiting
// for signals in this thread. opts and strLogLevel are not changed after parsing, because each
// reload uses them as its base.
int main(int argc, char** argv) {
  CLI::App app{"veltroy-stats: records installers' step reports and shows the install funnel at /stats",
               "veltroy-stats"};
  veltroy::stats::DispatcherOptions opts;
  app.add_option("--listen", opts.strListen, "address and port to serve on, ADDR:PORT (port 0 picks a free one)")
      ->required();
  app.add_option("--db", opts.strDb,
                 "reports database: a SQLite file (created when missing) or a postgresql://USER@HOST/DB URI")
      ->required();
  app.add_option("--products", opts.strProductsFile, "file of \"PRODUCT_ID = Name\" lines shown on the funnel")
      ->check(CLI::ExistingFile);
  app.add_option("--threads", opts.nThreads, "HTTP threads (0: one per core, at most 8)")->check(CLI::Range(0, 64));
  app.add_option("--writers", opts.nWriters,
                 "SQLite: writer threads (0: 1); PostgreSQL: connections, spread over the HTTP threads (0: 4)")
      ->check(CLI::Range(0, 64));
  app.add_option("--max-per-client", opts.nMaxPerClient, "connections from one IP address")
      ->check(CLI::Range(1, 100000));
  app.add_option("--idle-timeout", opts.nIdleTimeoutS, "seconds before an idle or stalled connection is closed")
      ->check(CLI::Range(1, 3600));
  app.add_option("--retain-days", opts.nRetainDays,
                 "remove reports older than this many days (checked every minute; 0: keep them all)")
      ->check(CLI::Range(0, 100000));
  std::string strLogLevel = "info";
  app.add_option("--log-level", strLogLevel, "lowest level logged: error|warning|info|debug")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
  app.set_config("--config", "",
                 "read options from FILE (one `option = value` line each, e.g. db = "
                 "\"/var/lib/veltroy-stats/reports.db\"); the command line wins")
      ->type_name("FILE");
  veltroy::cli::Describe(app, "veltroy-stats",
                         {{0, "stopped by SIGTERM or SIGINT (also after --help and --version); SIGHUP reloads"},
                          {1, "the address cannot be served on (in use, invalid) or the database cannot be opened"},
                          {veltroy::cli::kExitUsage, "the command line or the --config file was not understood"}});
  // A value here is an exit code and ends the program, as after --help or a usage error; with
  // none, the options are filled in and the start goes on.
  if (auto nExit = veltroy::cli::Parse(app, argc, argv)) return *nExit;
  veltroy::server::ELogLevel logLevel = veltroy::server::ELogLevel::kInfo;
  // The result needs no check, since the option's IsMember list has already limited the name to
  // four levels.
  veltroy::server::ParseLogLevel(strLogLevel, logLevel);
  veltroy::server::SetLogLevel(logLevel);

  // Block the stop and reload signals before any thread starts so that every
  // thread inherits the mask and sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // SIGHUP would by default end the process, so it too must be blocked before it can be collected
  // by sigwait.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string strError;
  auto pDispatcher = veltroy::stats::CStatsDispatcher::Start(opts, strError);
  if (!pDispatcher) {
    veltroy::server::LogLine("veltroy-stats: " + strError);
    return 1;
  }
  // The last colon separates the port, so an IPv6 address such as "[::1]:8080" keeps its own
  // colons and gives "[::1]". The port is asked of the dispatcher because port 0 is replaced by a
  // free one. std::endl flushes, so a program reading this through a pipe gets the line at once.
  std::string strHost = opts.strListen.substr(0, opts.strListen.rfind(':'));
  std::cout << "listening on " << strHost << ":" << pDispatcher->Port() << std::endl;

  for (;;) {
    int nSignal = 0;
    sigwait(&stopSignals, &nSignal);
    // SIGTERM and SIGINT leave the loop. Reloads run one after another in this thread; a SIGHUP
    // that arrives during one stays pending and starts another afterwards, while several arriving
    // meanwhile merge into one.
    if (nSignal != SIGHUP) break;
    Reload(argc, argv, *pDispatcher, opts, strLogLevel);
  }
  pDispatcher->Stop();
  return 0;
}
