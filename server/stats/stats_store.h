// The reports database (SQLite, WAL): one row per accepted step report.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stats_report.h"

struct sqlite3;

namespace veltroy::stats {

// How many installer file names /stats lists per funnel.
inline constexpr int kTopExeNames = 10;

struct Funnel {
  uint32_t nGroupId = 0;
  uint32_t nProductId = 0;
  uint32_t nChannelId = 0;
  std::array<uint64_t, kLastStep + 1> counts{};            // reports per step 0..5
  std::vector<std::pair<std::string, uint64_t>> exeNames;  // most reported first, at most kTopExeNames
  uint64_t nExeNamesTotal = 0;                             // distinct file names in this funnel
};

class CReportStore {
 public:
  // Opens or creates the database file; nullptr and a message on failure.
  static std::unique_ptr<CReportStore> Open(const std::string& strPath, std::string& strError);
  ~CReportStore();
  CReportStore(const CReportStore&) = delete;
  CReportStore& operator=(const CReportStore&) = delete;

  bool Insert(const InstallReport& report, int64_t nReceivedMs, const std::string& strPeer, std::string& strError);
  // Every funnel ordered by group, product, channel.
  bool Funnels(std::vector<Funnel>& funnels, std::string& strError);

 private:
  explicit CReportStore(sqlite3* pDb) : m_pDb(pDb) {}
  std::mutex m_mutex;  // one connection shared by the server's worker threads
  sqlite3* m_pDb;
};

}  // namespace veltroy::stats
