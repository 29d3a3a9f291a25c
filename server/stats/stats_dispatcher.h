// The statistics dispatcher: an HTTP server that records the installers'
// step reports in SQLite and shows the install funnel per product and channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace veltroy::stats {

struct DispatcherOptions {
  std::string strListen;  // "ADDR:PORT" ("[::1]:PORT" for IPv6); port 0 picks a free port
  std::string strDbPath;  // SQLite database file, created when missing
};

class CStatsDispatcher {
 public:
  // Opens (creates) the database and starts serving on its own thread; nullptr and a clear message on failure.
  static std::unique_ptr<CStatsDispatcher> Start(const DispatcherOptions& opts, std::string& strError);
  ~CStatsDispatcher();  // stops and joins
  CStatsDispatcher(const CStatsDispatcher&) = delete;
  CStatsDispatcher& operator=(const CStatsDispatcher&) = delete;

  // Stops serving and joins the server thread; safe to call more than once.
  void Stop();
  uint16_t Port() const;  // the bound port (useful with port 0)

  struct Impl;

 private:
  explicit CStatsDispatcher(std::unique_ptr<Impl> pImpl);
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace veltroy::stats
