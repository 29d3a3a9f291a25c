// veltroy-stats: the statistics dispatcher on its own, for product makers who
// run it apart from the installation server.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/command_line.h"
#include "common/log.h"
#include "stats/stats_dispatcher.h"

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
  app.set_config("--config", "",
                 "read options from FILE (one `option = value` line each, e.g. db = "
                 "\"/var/lib/veltroy-stats/reports.db\"); the command line wins")
      ->type_name("FILE");
  veltroy::cli::Describe(app, "veltroy-stats",
                         {{0, "stopped by SIGTERM or SIGINT (also after --help and --version)"},
                          {1, "the address cannot be served on (in use, invalid) or the database cannot be opened"},
                          {veltroy::cli::kExitUsage, "the command line or the --config file was not understood"}});
  if (auto nExit = veltroy::cli::Parse(app, argc, argv)) return *nExit;

  // Block the stop signals before any thread starts so that every thread
  // inherits the mask and sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string strError;
  auto pDispatcher = veltroy::stats::CStatsDispatcher::Start(opts, strError);
  if (!pDispatcher) {
    veltroy::server::LogLine("veltroy-stats: " + strError);
    return 1;
  }
  std::string strHost = opts.strListen.substr(0, opts.strListen.rfind(':'));
  std::cout << "listening on " << strHost << ":" << pDispatcher->Port() << std::endl;

  int nSignal = 0;
  sigwait(&stopSignals, &nSignal);
  pDispatcher->Stop();
  return 0;
}
