// The reports database: one row per accepted step report, in SQLite (a file,
// the embedded default) or PostgreSQL (a postgresql:// connection URI).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stats_report.h"

namespace veltroy::stats {

// How many installer file names /stats lists per funnel.
inline constexpr int kTopExeNames = 10;
// The newest schema; each backend migrates an older database to it at start.
inline constexpr int kSchemaVersion = 4;

// A report as stored: what the installer sent and what the server saw.
struct StoredReport {
  InstallReport report;
  int64_t nReceivedMs = 0;  // Unix epoch, milliseconds
  std::string strPeer;
  bool bTestBuild = false;
};

// The funnel's filters; an empty field does not filter.
struct FunnelFilter {
  std::optional<int64_t> fromMs;  // received_ms >= fromMs
  std::optional<int64_t> toMs;    // received_ms < toMs
  std::optional<uint32_t> nGroupId, nProductId, nChannelId;
};

struct Funnel {
  uint32_t nGroupId = 0;
  uint32_t nProductId = 0;
  uint32_t nChannelId = 0;
  bool bTestBuild = false;                                 // installer names tagged _T (non-zero)
  std::array<uint64_t, kLastStep + 1> counts{};            // reports per step 0..5
  std::vector<std::pair<std::string, uint64_t>> exeNames;  // most reported first, at most kTopExeNames
  uint64_t nExeNamesTotal = 0;                             // distinct file names in this funnel
  std::vector<std::pair<uint32_t, uint64_t>> failures;     // failed installs per error code, most first
  // Failed installs per kind of failure ("" for reports without one), most first.
  std::vector<std::pair<std::string, uint64_t>> failureKinds;
};

struct FunnelView {
  std::vector<Funnel> funnels;  // by group, product, channel; production before test builds
  // Installs finished (step 2) per hour, production builds only: (hour since the epoch, count), by hour.
  std::vector<std::pair<int64_t, uint64_t>> installsPerHour;
};

// Unavailable: the database is away for now (connection lost, locked, starting
// up); nothing was done and the same call may succeed later. Failed: any other error.
enum class StoreResult { Ok, Unavailable, Failed };

class CReportStore {
 public:
  virtual ~CReportStore() = default;
  // Stores every report of the batch in one transaction, or none of them. A
  // report whose id (rid) is stored already is skipped: a report sent again
  // counts once. A store whose connection broke reconnects here first.
  virtual StoreResult InsertBatch(const std::vector<StoredReport>& batch, std::string& strError) = 0;
  virtual StoreResult Query(const FunnelFilter& filter, FunnelView& view, std::string& strError) = 0;
  // Removes at most nMaxRows reports received before nBeforeMs, oldest
  // first, in one transaction (the summaries follow); nRemoved says how many.
  virtual StoreResult Prune(int64_t nBeforeMs, size_t nMaxRows, uint64_t& nRemoved, std::string& strError) = 0;
  // A round trip to the database (for /healthz); a store whose connection
  // broke reconnects here first.
  virtual StoreResult Ping(std::string& strError) = 0;
  // "sqlite" or "postgresql", for messages.
  virtual const char* Kind() const = 0;
};

// A database spec is PostgreSQL's: a postgresql:// (or postgres://) URI or
// libpq's keyword form ("host=H port=P dbname=D ..."); or else a SQLite file
// path, optionally written sqlite:PATH (the way to name a file that would
// look like keywords). Opens the database, applies the migrations up to kSchemaVersion,
// and refuses a database that a newer version wrote; nullptr and a message on failure.
std::unique_ptr<CReportStore> OpenReportStore(const std::string& strSpec, std::string& strError);
bool IsPostgresSpec(const std::string& strSpec);
// The file of a SQLite spec (without a sqlite: prefix).
std::string SqlitePathOf(const std::string& strSpec);

std::unique_ptr<CReportStore> OpenSqliteStore(const std::string& strPath, std::string& strError);
std::unique_ptr<CReportStore> OpenPostgresStore(const std::string& strUri, std::string& strError);

}  // namespace veltroy::stats
