// The statistics dispatcher: an HTTP server that records the installers'
// step reports (SQLite or PostgreSQL) and shows the install funnel per
// product and channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace veltroy::stats {

struct DispatcherOptions {
  std::string strListen;         // "ADDR:PORT" ("[::1]:PORT" for IPv6); port 0 picks a free port
  std::string strDb;             // a SQLite file (created when missing) or a postgresql:// URI
  std::string strProductsFile;   // optional "ID = Name" lines for the funnel
  unsigned nThreads = 0;         // HTTP threads (event loops); 0: one per core, at most 8
  unsigned nWriters = 0;         // SQLite: writer threads (0: 1); PostgreSQL: connections over all HTTP threads (0: 4)
  unsigned nMaxPerClient = 256;  // connections from one IP address
  unsigned nIdleTimeoutS = 10;   // idle connections are closed after this
  unsigned nRetainDays = 0;      // reports older than this are removed; 0: kept for ever
};

// What a reload (SIGHUP) changes while the dispatcher runs.
struct ReloadableOptions {
  std::string strProductsFile;  // read again; empty: no names
  unsigned nRetainDays = 0;
};

class CStatsDispatcher {
 public:
  // Opens (creates, migrates) the database and starts serving on its own threads; nullptr and a clear message on
  // failure.
  static std::unique_ptr<CStatsDispatcher> Start(const DispatcherOptions& opts, std::string& strError);
  ~CStatsDispatcher();  // stops and joins
  CStatsDispatcher(const CStatsDispatcher&) = delete;
  CStatsDispatcher& operator=(const CStatsDispatcher&) = delete;

  // Stops accepting, answers every report already queued (once its batch is
  // stored), then closes; safe to call more than once.
  void Stop();
  uint16_t Port() const;
  // Applies what can change live; false with a message (nothing changed).
  bool Reload(const ReloadableOptions& opts, std::string& strError);  // the bound port (useful with port 0)

  struct Impl;

 private:
  explicit CStatsDispatcher(std::unique_ptr<Impl> pImpl);
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace veltroy::stats
