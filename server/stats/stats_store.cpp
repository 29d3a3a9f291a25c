/*
 * Keeps step reports in a SQLite file and sums them up per group, product and channel. Open
 * prepares the connection and schema before it hands out a store; Insert adds one row, and Funnels
 * reads step counts and then file names into the same list. Both share one connection and hold the
 * mutex for their whole run, so statements and error texts of two threads don't mix. Statements
 * are owned by smart pointers and finalized on every return.
 */
#include "stats_store.h"

#include <sqlite3.h>

#include <tuple>

namespace veltroy::stats {

namespace {

constexpr int kSchemaVersion = 1;
// How long SQLite keeps retrying a lock held by another connection before the call fails as busy.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reports("
    " id INTEGER PRIMARY KEY,"
    " received_ms INTEGER NOT NULL,"
    " peer TEXT NOT NULL,"
    " gid INTEGER NOT NULL,"
    " pid INTEGER NOT NULL,"
    " exename TEXT NOT NULL,"
    " step INTEGER NOT NULL CHECK(step BETWEEN 0 AND 5),"
    " channelid INTEGER NOT NULL,"
    " ts INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reports_funnel ON reports(gid, pid, channelid, step);";

struct StmtDeleter {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

std::string DbError(sqlite3* pDb, const char* pszWhat) { return std::string(pszWhat) + ": " + sqlite3_errmsg(pDb); }

Stmt Prepare(sqlite3* pDb, const char* pszSql, std::string& strError) {
  sqlite3_stmt* p = nullptr;
  if (sqlite3_prepare_v2(pDb, pszSql, -1, &p, nullptr) != SQLITE_OK) {
    // The message is read before finalize, since later calls on the connection can replace it.
    // Finalizing a null statement does nothing.
    strError = DbError(pDb, "statistics database");
    sqlite3_finalize(p);
    return nullptr;
  }
  return Stmt(p);
}

bool Exec(sqlite3* pDb, const char* pszSql, std::string& strError) {
  if (sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    strError = DbError(pDb, "statistics database");
    return false;
  }
  return true;
}

// Ends a read transaction on every path out of Funnels.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* pDb) : m_pDb(pDb) {}
  ~ReadTransaction() {
    // Runs only if BEGIN succeeded. A commit serves on error paths too, because the transaction
    // only reads.
    if (m_bOpen) sqlite3_exec(m_pDb, "COMMIT", nullptr, nullptr, nullptr);
  }
  bool Begin(std::string& strError) { return m_bOpen = Exec(m_pDb, "BEGIN", strError); }

 private:
  sqlite3* m_pDb;
  bool m_bOpen = false;
};

// Columns are read as 64-bit because a value such as 4294967295 doesn't fit SQLite's signed 32-bit
// getter; the cast back loses nothing for values in the uint32_t range.
uint32_t ColumnU32(sqlite3_stmt* p, int i) { return static_cast<uint32_t>(sqlite3_column_int64(p, i)); }

std::string ColumnText(sqlite3_stmt* p, int i) {
  // The text is fetched before its length: sqlite3_column_bytes then gives the size of that same
  // text. A NULL column becomes an empty string.
  const auto* psz = reinterpret_cast<const char*>(sqlite3_column_text(p, i));
  return psz ? std::string(psz, static_cast<size_t>(sqlite3_column_bytes(p, i))) : std::string();
}

}  // namespace

std::unique_ptr<CReportStore> CReportStore::Open(const std::string& strPath, std::string& strError) {
  sqlite3* pRaw = nullptr;
  int rc = sqlite3_open_v2(strPath.c_str(), &pRaw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  std::unique_ptr<CReportStore> pStore(new CReportStore(pRaw));  // owns pRaw even when the open failed
  auto fail = [&](const std::string& strWhy) {
    strError = "cannot open the statistics database " + strPath + ": " + strWhy;
    return nullptr;
  };
  if (rc != SQLITE_OK) {
    // SQLite leaves the handle null when it can't allocate one; the text then comes from the
    // result code instead.
    return fail(std::string(pRaw ? sqlite3_errmsg(pRaw) : sqlite3_errstr(rc)) +
                " (check that its directory exists and is writable)");
  }
  sqlite3_busy_timeout(pRaw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(pRaw, 1);

  Stmt pVersion = Prepare(pRaw, "PRAGMA user_version", strError);
  if (!pVersion || sqlite3_step(pVersion.get()) != SQLITE_ROW) return fail(sqlite3_errmsg(pRaw));
  int nVersion = sqlite3_column_int(pVersion.get(), 0);
  // Finalized at once, since an unfinished read would keep a transaction open and the switch to
  // WAL below can't happen inside one.
  pVersion.reset();
  if (nVersion > kSchemaVersion) {
    return fail("it was written by a newer version of veltroy (schema " + std::to_string(nVersion) + ")");
  }

  Stmt pWal = Prepare(pRaw, "PRAGMA journal_mode=WAL", strError);
  if (!pWal || sqlite3_step(pWal.get()) != SQLITE_ROW) return fail(sqlite3_errmsg(pRaw));
  // Copied before the reset, because the column's memory belongs to the statement.
  std::string strMode = ColumnText(pWal.get(), 0);
  pWal.reset();
  if (strMode != "wal")
    return fail("the file system does not support write-ahead logging (journal mode " + strMode + ")");

  std::string strExecError;
  // With WAL, NORMAL may lose the latest commits in a power cut but keeps the file consistent. The
  // version is written last, after the tables exist; a start that stopped in between can simply
  // run again, as the schema uses IF NOT EXISTS.
  if (!Exec(pRaw, "PRAGMA synchronous=NORMAL", strExecError) || !Exec(pRaw, kSchema, strExecError) ||
      !Exec(pRaw, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), strExecError)) {
    return fail(sqlite3_errmsg(pRaw));
  }
  return pStore;
}

CReportStore::~CReportStore() { sqlite3_close_v2(m_pDb); }

bool CReportStore::Insert(const InstallReport& report, int64_t nReceivedMs, const std::string& strPeer,
                          std::string& strError) {
  // Held until the error text is read, as sqlite3_errmsg reports the connection's latest call,
  // whichever thread made it.
  std::lock_guard lock(m_mutex);
  Stmt p = Prepare(m_pDb,
                   "INSERT INTO reports(received_ms, peer, gid, pid, exename, step, channelid, ts)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   strError);
  if (!p) return false;
  sqlite3_bind_int64(p.get(), 1, nReceivedMs);
  sqlite3_bind_text(p.get(), 2, strPeer.data(), static_cast<int>(strPeer.size()), SQLITE_TRANSIENT);
  // The unsigned fields are bound as 64-bit: sqlite3_bind_int would store values above 2147483647
  // as negative, and they would sort and group wrongly.
  sqlite3_bind_int64(p.get(), 3, report.nGroupId);
  sqlite3_bind_int64(p.get(), 4, report.nProductId);
  sqlite3_bind_text(p.get(), 5, report.strExeName.data(), static_cast<int>(report.strExeName.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(p.get(), 6, report.nStep);
  sqlite3_bind_int64(p.get(), 7, report.nChannelId);
  sqlite3_bind_int64(p.get(), 8, report.nTs);
  if (sqlite3_step(p.get()) != SQLITE_DONE) {
    strError = DbError(m_pDb, "storing a report");
    return false;
  }
  return true;
}

bool CReportStore::Funnels(std::vector<Funnel>& funnels, std::string& strError) {
  std::lock_guard lock(m_mutex);
  funnels.clear();
  // Declared before the statements, so it is destroyed after them and COMMIT runs once both are
  // finalized.
  ReadTransaction txn(m_pDb);  // both queries read the same snapshot
  if (!txn.Begin(strError)) return false;

  Stmt pSteps = Prepare(m_pDb,
                        "SELECT gid, pid, channelid, step, COUNT(*) FROM reports"
                        " GROUP BY gid, pid, channelid, step ORDER BY gid, pid, channelid, step",
                        strError);
  if (!pSteps) return false;
  int rc;
  while ((rc = sqlite3_step(pSteps.get())) == SQLITE_ROW) {
    uint32_t nGid = ColumnU32(pSteps.get(), 0), nPid = ColumnU32(pSteps.get(), 1),
             nChannel = ColumnU32(pSteps.get(), 2);
    // Rows arrive sorted by key, so comparing with the last funnel is enough to see a new one
    // start. Rows (1, 2, 3, step 0, 10) and (1, 2, 3, step 2, 4) share one funnel with counts[0] =
    // 10 and counts[2] = 4; steps without a row stay 0.
    if (funnels.empty() || funnels.back().nGroupId != nGid || funnels.back().nProductId != nPid ||
        funnels.back().nChannelId != nChannel) {
      funnels.push_back(Funnel{nGid, nPid, nChannel, {}, {}, 0});
    }
    int64_t nStep = sqlite3_column_int64(pSteps.get(), 3);
    // Guards the array index; a step outside 0 to 5 is not counted.
    if (nStep >= 0 && nStep <= static_cast<int64_t>(kLastStep)) {
      funnels.back().counts[static_cast<size_t>(nStep)] = static_cast<uint64_t>(sqlite3_column_int64(pSteps.get(), 4));
    }
  }
  // The loop also ends on an error, and funnels then holds only part of the result, so callers
  // must go by the return value.
  if (rc != SQLITE_DONE) {
    strError = DbError(m_pDb, "reading the funnel");
    return false;
  }

  // The inner query has one row per distinct name, so r ranks the names within a funnel and k
  // counts them. Equal counts are ordered by name, which keeps the list stable. k is computed
  // before the outer filter: a funnel with 12 names returns 10 rows, each with k = 12.
  Stmt pNames = Prepare(m_pDb,
                        "SELECT gid, pid, channelid, exename, n, k FROM ("
                        " SELECT gid, pid, channelid, exename, COUNT(*) AS n,"
                        "  ROW_NUMBER() OVER (PARTITION BY gid, pid, channelid ORDER BY COUNT(*) DESC, exename) AS r,"
                        "  COUNT(*) OVER (PARTITION BY gid, pid, channelid) AS k"
                        " FROM reports GROUP BY gid, pid, channelid, exename)"
                        " WHERE r <= ?1 ORDER BY gid, pid, channelid, r",
                        strError);
  if (!pNames) return false;
  sqlite3_bind_int(pNames.get(), 1, kTopExeNames);
  size_t iFunnel = 0;
  while ((rc = sqlite3_step(pNames.get())) == SQLITE_ROW) {
    uint32_t nGid = ColumnU32(pNames.get(), 0), nPid = ColumnU32(pNames.get(), 1),
             nChannel = ColumnU32(pNames.get(), 2);
    // Both lists are sorted the same way; walk forward to this name's funnel.
    while (iFunnel < funnels.size() && std::tie(funnels[iFunnel].nGroupId, funnels[iFunnel].nProductId,
                                                funnels[iFunnel].nChannelId) < std::tie(nGid, nPid, nChannel)) {
      ++iFunnel;
    }
    if (iFunnel == funnels.size()) break;
    Funnel& f = funnels[iFunnel];
    if (f.nGroupId != nGid || f.nProductId != nPid || f.nChannelId != nChannel) continue;
    f.exeNames.emplace_back(ColumnText(pNames.get(), 3), static_cast<uint64_t>(sqlite3_column_int64(pNames.get(), 4)));
    f.nExeNamesTotal = static_cast<uint64_t>(sqlite3_column_int64(pNames.get(), 5));
  }
  // SQLITE_ROW is accepted because the break above leaves the loop with a row still pending.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    strError = DbError(m_pDb, "reading the installer names");
    return false;
  }
  return true;
}

}  // namespace veltroy::stats
