// The SQLite store: one file in WAL mode, one connection that writes and one
// that reads (readers never wait for a batch to commit).
#include <sqlite3.h>

#include <cctype>
#include <mutex>

#include "stats_funnel_sql.h"
#include "stats_store.h"

namespace veltroy::stats {

namespace {

// Keeps installers' step reports in SQLite and answers funnel queries from them. Opening goes
// through a spec string that picks PostgreSQL or SQLite; the SQLite path opens the writing
// connection, switches the file to WAL, migrates it and only then opens the reading connection.
// Batches and pruning change just the reports table, and the triggers created by the migrations
// adjust the funnel summary tables inside the same transaction, so both always commit or roll back
// together. Each connection has its own mutex, which lets a query run while a batch is being
// stored.
constexpr int kBusyTimeoutMs = 5000;

// Migration N takes a database of version N-1 to version N.
constexpr const char* kMigrations[] = {
    // 1: the reports table.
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
    "CREATE INDEX IF NOT EXISTS reports_funnel ON reports(gid, pid, channelid, step);",
    // 2: failed installs (step 6 with an error code) and test builds counted apart;
    // SQLite cannot change a CHECK, so the table is rebuilt.
    "CREATE TABLE reports_v2("
    " id INTEGER PRIMARY KEY,"
    " received_ms INTEGER NOT NULL,"
    " peer TEXT NOT NULL,"
    " gid INTEGER NOT NULL,"
    " pid INTEGER NOT NULL,"
    " exename TEXT NOT NULL,"
    " step INTEGER NOT NULL CHECK(step BETWEEN 0 AND 6),"
    " channelid INTEGER NOT NULL,"
    " ts INTEGER NOT NULL,"
    " test_build INTEGER NOT NULL DEFAULT 0,"
    " error_code INTEGER);"
    "INSERT INTO reports_v2(id, received_ms, peer, gid, pid, exename, step, channelid, ts, test_build)"
    " SELECT id, received_ms, peer, gid, pid, exename, step, channelid, ts, veltroy_test_build(exename) FROM reports;"
    "DROP TABLE reports;"
    "ALTER TABLE reports_v2 RENAME TO reports;"
    "CREATE INDEX reports_funnel ON reports(gid, pid, channelid, test_build, step);"
    "CREATE INDEX reports_time ON reports(received_ms);",
    // 3: the funnel's summaries, kept up by triggers as reports are stored
    // (and pruned), so the pages read them instead of every row: reports
    // per funnel, step and error code, in all and per hour; installs
    // finished per hour; per installer file name; the number of file names
    // per funnel. error_code -1: none.
    "CREATE TABLE funnel_hours("
    " gid INTEGER NOT NULL, pid INTEGER NOT NULL, channelid INTEGER NOT NULL, test_build INTEGER NOT NULL,"
    " step INTEGER NOT NULL, error_code INTEGER NOT NULL, hour INTEGER NOT NULL, n INTEGER NOT NULL,"
    " PRIMARY KEY(gid, pid, channelid, test_build, step, error_code, hour)) WITHOUT ROWID;"
    "CREATE TABLE funnel_totals("
    " gid INTEGER NOT NULL, pid INTEGER NOT NULL, channelid INTEGER NOT NULL, test_build INTEGER NOT NULL,"
    " step INTEGER NOT NULL, error_code INTEGER NOT NULL, n INTEGER NOT NULL,"
    " PRIMARY KEY(gid, pid, channelid, test_build, step, error_code)) WITHOUT ROWID;"
    "CREATE TABLE funnel_installs("
    " hour INTEGER NOT NULL, gid INTEGER NOT NULL, pid INTEGER NOT NULL, channelid INTEGER NOT NULL,"
    " n INTEGER NOT NULL, PRIMARY KEY(hour, gid, pid, channelid)) WITHOUT ROWID;"
    "CREATE TABLE funnel_names("
    " gid INTEGER NOT NULL, pid INTEGER NOT NULL, channelid INTEGER NOT NULL, test_build INTEGER NOT NULL,"
    " exename TEXT NOT NULL, n INTEGER NOT NULL,"
    " PRIMARY KEY(gid, pid, channelid, test_build, exename)) WITHOUT ROWID;"
    "CREATE INDEX funnel_names_top ON funnel_names(gid, pid, channelid, test_build, n DESC, exename);"
    "CREATE TABLE funnel_name_counts("
    " gid INTEGER NOT NULL, pid INTEGER NOT NULL, channelid INTEGER NOT NULL, test_build INTEGER NOT NULL,"
    " names INTEGER NOT NULL, PRIMARY KEY(gid, pid, channelid, test_build)) WITHOUT ROWID;"
    "INSERT INTO funnel_hours SELECT gid, pid, channelid, test_build, step, COALESCE(error_code, -1),"
    " received_ms / 3600000, COUNT(*) FROM reports GROUP BY 1, 2, 3, 4, 5, 6, 7;"
    "INSERT INTO funnel_totals SELECT gid, pid, channelid, test_build, step, error_code, SUM(n) FROM funnel_hours"
    " GROUP BY 1, 2, 3, 4, 5, 6;"
    "INSERT INTO funnel_installs SELECT hour, gid, pid, channelid, SUM(n) FROM funnel_hours"
    " WHERE step = 2 AND test_build = 0 GROUP BY 1, 2, 3, 4;"
    "INSERT INTO funnel_names SELECT gid, pid, channelid, test_build, exename, COUNT(*) FROM reports"
    " GROUP BY 1, 2, 3, 4, 5;"
    "INSERT INTO funnel_name_counts SELECT gid, pid, channelid, test_build, COUNT(*) FROM funnel_names"
    " GROUP BY 1, 2, 3, 4;"
    "CREATE TRIGGER funnel_count AFTER INSERT ON reports BEGIN"
    " INSERT INTO funnel_hours VALUES(NEW.gid, NEW.pid, NEW.channelid, NEW.test_build, NEW.step,"
    "  COALESCE(NEW.error_code, -1), NEW.received_ms / 3600000, 1)"
    "  ON CONFLICT(gid, pid, channelid, test_build, step, error_code, hour) DO UPDATE SET n = n + 1;"
    " INSERT INTO funnel_totals VALUES(NEW.gid, NEW.pid, NEW.channelid, NEW.test_build, NEW.step,"
    "  COALESCE(NEW.error_code, -1), 1)"
    "  ON CONFLICT(gid, pid, channelid, test_build, step, error_code) DO UPDATE SET n = n + 1;"
    " INSERT INTO funnel_installs SELECT NEW.received_ms / 3600000, NEW.gid, NEW.pid, NEW.channelid, 1"
    "  WHERE NEW.step = 2 AND NEW.test_build = 0"
    "  ON CONFLICT(hour, gid, pid, channelid) DO UPDATE SET n = n + 1;"
    " INSERT INTO funnel_name_counts SELECT NEW.gid, NEW.pid, NEW.channelid, NEW.test_build, 1"
    "  WHERE NOT EXISTS(SELECT 1 FROM funnel_names WHERE gid = NEW.gid AND pid = NEW.pid AND channelid = NEW.channelid "
    "AND test_build = NEW.test_build AND exename = NEW.exename)"
    "  ON CONFLICT(gid, pid, channelid, test_build) DO UPDATE SET names = names + 1;"
    " INSERT INTO funnel_names VALUES(NEW.gid, NEW.pid, NEW.channelid, NEW.test_build, NEW.exename, 1)"
    "  ON CONFLICT(gid, pid, channelid, test_build, exename) DO UPDATE SET n = n + 1;"
    " END;"
    "CREATE TRIGGER funnel_uncount AFTER DELETE ON reports BEGIN"
    " UPDATE funnel_hours SET n = n - 1 WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND "
    "test_build = OLD.test_build AND step = OLD.step"
    "  AND error_code = COALESCE(OLD.error_code, -1) AND hour = OLD.received_ms / 3600000;"
    " DELETE FROM funnel_hours WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND test_build = "
    "OLD.test_build AND step = OLD.step"
    "  AND error_code = COALESCE(OLD.error_code, -1) AND hour = OLD.received_ms / 3600000 AND n <= 0;"
    " UPDATE funnel_totals SET n = n - 1 WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND "
    "test_build = OLD.test_build AND step = OLD.step"
    "  AND error_code = COALESCE(OLD.error_code, -1);"
    " DELETE FROM funnel_totals WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND test_build = "
    "OLD.test_build AND step = OLD.step AND error_code = COALESCE(OLD.error_code, -1)"
    "  AND n <= 0;"
    " UPDATE funnel_installs SET n = n - 1 WHERE OLD.step = 2 AND OLD.test_build = 0"
    "  AND hour = OLD.received_ms / 3600000 AND gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid;"
    " DELETE FROM funnel_installs WHERE hour = OLD.received_ms / 3600000 AND gid = OLD.gid AND pid = OLD.pid"
    "  AND channelid = OLD.channelid AND n <= 0;"
    " UPDATE funnel_names SET n = n - 1 WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND "
    "test_build = OLD.test_build AND exename = OLD.exename;"
    " UPDATE funnel_name_counts SET names = names - 1 WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = "
    "OLD.channelid AND test_build = OLD.test_build"
    "  AND EXISTS(SELECT 1 FROM funnel_names WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND "
    "test_build = OLD.test_build AND exename = OLD.exename AND n <= 0);"
    " DELETE FROM funnel_names WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND test_build = "
    "OLD.test_build AND exename = OLD.exename AND n <= 0;"
    " DELETE FROM funnel_name_counts WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND "
    "test_build = OLD.test_build AND names <= 0;"
    " END;",
    // 4: report ids (a report sent again is stored once: the insert skips
    // it, so the summaries' trigger counts it once) and the kind of a failure.
    "ALTER TABLE reports ADD COLUMN report_id TEXT;"
    "ALTER TABLE reports ADD COLUMN failure_kind TEXT;"
    "CREATE UNIQUE INDEX reports_report_id ON reports(report_id);"
    // The failures by kind, kept up like the other summaries.
    "CREATE TABLE funnel_kinds("
    " gid INTEGER NOT NULL, pid INTEGER NOT NULL, channelid INTEGER NOT NULL, test_build INTEGER NOT NULL,"
    " kind TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(gid, pid, channelid, test_build, kind)) WITHOUT ROWID;"
    "INSERT INTO funnel_kinds SELECT gid, pid, channelid, test_build, COALESCE(failure_kind, ''), COUNT(*)"
    " FROM reports WHERE step = 6 GROUP BY 1, 2, 3, 4, 5;"
    "CREATE TRIGGER funnel_kind_count AFTER INSERT ON reports WHEN NEW.step = 6 BEGIN"
    " INSERT INTO funnel_kinds VALUES(NEW.gid, NEW.pid, NEW.channelid, NEW.test_build,"
    "  COALESCE(NEW.failure_kind, ''), 1)"
    "  ON CONFLICT(gid, pid, channelid, test_build, kind) DO UPDATE SET n = n + 1;"
    " END;"
    "CREATE TRIGGER funnel_kind_uncount AFTER DELETE ON reports WHEN OLD.step = 6 BEGIN"
    " UPDATE funnel_kinds SET n = n - 1 WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND"
    "  test_build = OLD.test_build AND kind = COALESCE(OLD.failure_kind, '');"
    " DELETE FROM funnel_kinds WHERE gid = OLD.gid AND pid = OLD.pid AND channelid = OLD.channelid AND"
    "  test_build = OLD.test_build AND kind = COALESCE(OLD.failure_kind, '') AND n <= 0;"
    " END;",
};
// Migrate uses the stored version as an index: version 0, a new file, runs kMigrations[0] and
// becomes version 1. The equal counts keep every index from 0 to kSchemaVersion - 1 inside the
// array, so a new migration must be appended at the end together with a raised kSchemaVersion.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Closing with the v2 call is tolerant of order: if a statement is still open, SQLite postpones
// the real close until that statement is finalized.
struct DbCloser {
  void operator()(sqlite3* p) const { sqlite3_close_v2(p); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
struct StmtDeleter {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// sqlite3_errmsg describes the latest call on the connection, so the text has to be taken before a
// ROLLBACK or any other call replaces it.
std::string DbError(sqlite3* pDb, const std::string& strWhat) { return strWhat + ": " + sqlite3_errmsg(pDb); }

// Separates conditions that may pass (a lock held elsewhere, a full disk, an I/O error) from those
// that repeating the call will not cure, such as a broken constraint. Connections report extended
// codes, whose low byte is the primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xFF gives 10,
// SQLITE_IOERR.
StoreResult ResultOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return StoreResult::Unavailable;
    default:
      return StoreResult::Failed;
  }
}

// Runs a whole script of statements and stops at the first that fails. Those before it keep their
// effect unless the caller has opened a transaction and rolls it back, as Migrate does.
bool Exec(sqlite3* pDb, const char* pszSql, std::string& strError) {
  if (sqlite3_exec(pDb, pszSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    strError = DbError(pDb, "statistics database");
    return false;
  }
  return true;
}

// Returns an empty Stmt with strError set when the SQL does not compile. Only the first statement
// of the string is compiled, so scripts belong in Exec.
Stmt Prepare(sqlite3* pDb, const std::string& strSql, std::string& strError) {
  sqlite3_stmt* p = nullptr;
  if (sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &p, nullptr) != SQLITE_OK) {
    strError = DbError(pDb, "statistics database");
    sqlite3_finalize(p);
    return nullptr;
  }
  return Stmt(p);
}

std::string ColumnText(sqlite3_stmt* p, int i) {
  // The text call must come before sqlite3_column_bytes: it converts the value to UTF-8 first, and
  // the byte count then matches that form. An integer column therefore arrives as decimal digits,
  // and SQL NULL becomes an empty string, indistinguishable from empty text.
  const auto* psz = reinterpret_cast<const char*>(sqlite3_column_text(p, i));
  return psz ? std::string(psz, static_cast<size_t>(sqlite3_column_bytes(p, i))) : std::string();
}

// The body of the SQL function veltroy_test_build(exename), which migration 2 uses to fill
// test_build for rows stored before that column existed. It is registered with exactly one
// argument, so argv[0] is present; SQL NULL is judged as an empty name.
void TestBuildFunction(sqlite3_context* pCtx, int, sqlite3_value** argv) {
  const auto* psz = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string strName = psz ? std::string(psz, static_cast<size_t>(sqlite3_value_bytes(argv[0]))) : std::string();
  sqlite3_result_int(pCtx, IsTestBuildName(strName) ? 1 : 0);
}

// NOMUTEX turns off SQLite's own locking of the connection, so two threads must never use one at
// the same time; CSqliteStore's mutexes ensure that. On failure the message is copied into
// strError before pDb closes the handle it came from.
Db OpenConnection(const std::string& strPath, std::string& strError) {
  sqlite3* pRaw = nullptr;
  int rc = sqlite3_open_v2(strPath.c_str(), &pRaw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db pDb(pRaw);  // owns pRaw even when the open failed
  if (rc != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails, and that handle has the more
    // exact message. Without one, when memory ran out, only the general text for rc is left.
    strError = std::string(pRaw ? sqlite3_errmsg(pRaw) : sqlite3_errstr(rc)) +
               " (check that its directory exists and is writable)";
    return nullptr;
  }
  // A call that meets another connection's lock retries for up to 5000 ms before it gives up with
  // SQLITE_BUSY. The setting belongs to the connection, so writer and reader each need it.
  sqlite3_busy_timeout(pRaw, kBusyTimeoutMs);
  sqlite3_extended_result_codes(pRaw, 1);
  return pDb;
}

// Brings the file to kSchemaVersion, one migration per transaction.
bool Migrate(sqlite3* pDb, std::string& strError) {
  // Must be registered before the loop, since migration 2 calls the function by name and would
  // fail to compile without it. The registration lasts as long as this connection and is not
  // stored in the file.
  if (sqlite3_create_function(pDb, "veltroy_test_build", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              TestBuildFunction, nullptr, nullptr) != SQLITE_OK) {
    strError = sqlite3_errmsg(pDb);
    return false;
  }
  for (;;) {
    // The write lock is taken before the version is read. If two processes open the same old file,
    // the second waits here and then reads the version the first has committed, instead of running
    // the same migration again.
    if (!Exec(pDb, "BEGIN IMMEDIATE", strError)) return false;
    Stmt pVersion = Prepare(pDb, "PRAGMA user_version", strError);
    if (!pVersion || sqlite3_step(pVersion.get()) != SQLITE_ROW) {
      strError = sqlite3_errmsg(pDb);
      sqlite3_exec(pDb, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    int nVersion = sqlite3_column_int(pVersion.get(), 0);
    // A statement that has returned a row stays active until it is reset or finalized, and DROP
    // TABLE, which migration 2 contains, fails as locked while another statement is active on the
    // connection.
    pVersion.reset();
    if (nVersion > kSchemaVersion) {
      sqlite3_exec(pDb, "ROLLBACK", nullptr, nullptr, nullptr);
      strError = "it was written by a newer version of veltroy (schema " + std::to_string(nVersion) + ")";
      return false;
    }
    // The normal way out: nothing was changed in this round, and the COMMIT merely releases the
    // lock. A file at version 2 with kSchemaVersion 4 goes round three times: 2 to 3, 3 to 4, then
    // here.
    if (nVersion == kSchemaVersion) return Exec(pDb, "COMMIT", strError);
    // user_version lives in the database file and is covered by the transaction, so the tables and
    // the number change together. After a failure the file stays at the last version that was
    // committed, and the next start continues from there.
    if (!Exec(pDb, kMigrations[nVersion], strError) ||
        !Exec(pDb, ("PRAGMA user_version=" + std::to_string(nVersion + 1)).c_str(), strError) ||
        !Exec(pDb, "COMMIT", strError)) {
      strError = "migration to schema " + std::to_string(nVersion + 1) + " failed: " + strError;
      sqlite3_exec(pDb, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
}

// Owns both connections and serializes the use of each. Public methods take one mutex only, never
// both, so they cannot deadlock against each other.
class CSqliteStore final : public CReportStore {
 public:
  CSqliteStore(Db pWriter, Db pReader) : m_pWriter(std::move(pWriter)), m_pReader(std::move(pReader)) {}

  // Stores the whole batch or none of it: the first row that fails rolls back those before it. One
  // transaction also means one flush of the log for the batch rather than one per report.
  StoreResult InsertBatch(const std::vector<StoredReport>& batch, std::string& strError) override {
    std::lock_guard lock(m_writeMutex);
    sqlite3* pDb = m_pWriter.get();
    // IMMEDIATE asks for the write lock now, so waiting for another process happens before any row
    // is inserted. Nothing needs to be rolled back if this fails.
    int rc = sqlite3_exec(pDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      strError = DbError(pDb, "storing reports");
      return ResultOf(rc);
    }
    // The insert is compiled on the first batch and reused by later ones. If that fails, m_pInsert
    // stays empty and the next batch tries again.
    if (!m_pInsert) {
      m_pInsert =
          Prepare(pDb,
                  "INSERT INTO reports(received_ms, peer, gid, pid, exename, step, channelid, ts, test_build,"
                  " error_code, report_id, failure_kind) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"
                  " ON CONFLICT(report_id) DO NOTHING",
                  strError);
      if (!m_pInsert) {
        sqlite3_exec(pDb, "ROLLBACK", nullptr, nullptr, nullptr);
        return StoreResult::Failed;
      }
    }
    sqlite3_stmt* p = m_pInsert.get();
    for (const StoredReport& s : batch) {
      const InstallReport& r = s.report;
      // Parameters cannot be bound on a statement that has been stepped and not reset. A reset
      // keeps the old bindings, which is why all twelve are set for each report, with NULL where
      // there is no value; otherwise the previous report's value would be stored again.
      sqlite3_reset(p);
      sqlite3_bind_int64(p, 1, s.nReceivedMs);
      // SQLITE_STATIC makes SQLite use the string's memory without copying it. That holds because
      // the batch outlives the step that reads it.
      sqlite3_bind_text(p, 2, s.strPeer.data(), static_cast<int>(s.strPeer.size()), SQLITE_STATIC);
      sqlite3_bind_int64(p, 3, r.nGroupId);
      sqlite3_bind_int64(p, 4, r.nProductId);
      sqlite3_bind_text(p, 5, r.strExeName.data(), static_cast<int>(r.strExeName.size()), SQLITE_STATIC);
      sqlite3_bind_int64(p, 6, r.nStep);
      sqlite3_bind_int64(p, 7, r.nChannelId);
      sqlite3_bind_int64(p, 8, r.nTs);
      sqlite3_bind_int(p, 9, s.bTestBuild ? 1 : 0);
      // Only a failed step carries an error code. Other steps store NULL, which the summary
      // triggers count under error_code -1.
      if (r.nStep == kFailedStep) {
        sqlite3_bind_int64(p, 10, r.nError);
      } else {
        sqlite3_bind_null(p, 10);
      }
      // NULLs never conflict: reports without an id are all kept.
      auto bindOptional = [p](int i, const std::string& v) {
        // Two empty ids stored as text would be equal in the unique index, and the second report
        // would be dropped as a duplicate. An empty failure kind also becomes NULL, and the
        // trigger counts it under the kind ''.
        if (v.empty()) {
          sqlite3_bind_null(p, i);
        } else {
          sqlite3_bind_text(p, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        }
      };
      bindOptional(11, r.strReportId);
      bindOptional(12, r.strFailureKind);
      rc = sqlite3_step(p);
      // A report whose id is already stored also ends in SQLITE_DONE, because DO NOTHING is not an
      // error, so it does not disturb the batch. A step of 7 breaks the table's CHECK and makes
      // the whole batch Failed.
      if (rc != SQLITE_DONE) {
        strError = DbError(pDb, "storing reports");
        sqlite3_reset(p);
        sqlite3_exec(pDb, "ROLLBACK", nullptr, nullptr, nullptr);
        return ResultOf(rc);
      }
    }
    sqlite3_reset(p);
    // The statement outlives this call but the batch may not, so its pointers into the batch's
    // strings are dropped here.
    sqlite3_clear_bindings(p);
    rc = sqlite3_exec(pDb, "COMMIT", nullptr, nullptr, nullptr);
    // A COMMIT that fails can leave the transaction open, and the next BEGIN would then be
    // refused. The result is taken from the COMMIT's own code, not from the ROLLBACK.
    if (rc != SQLITE_OK) {
      strError = DbError(pDb, "storing reports");
      sqlite3_exec(pDb, "ROLLBACK", nullptr, nullptr, nullptr);
      return ResultOf(rc);
    }
    return StoreResult::Ok;
  }

  StoreResult Query(const FunnelFilter& filter, FunnelView& view, std::string& strError) override {
    std::lock_guard lock(m_readMutex);
    sqlite3* pDb = m_pReader.get();
    int rc = sqlite3_exec(pDb, "BEGIN", nullptr, nullptr, nullptr);  // every query reads one snapshot
    if (rc != SQLITE_OK) {
      strError = DbError(pDb, "reading the funnel");
      return ResultOf(rc);
    }
    // Runs one SELECT for QueryFunnelView, which thus needs no SQLite types. Values are bound by
    // position, params[0] to ?1, and all columns come back as text. Rows are appended, so after an
    // error rows may already hold part of the result.
    SqlSelect select = [pDb](const std::string& strSql, const std::vector<int64_t>& params, std::vector<SqlRow>& rows,
                             std::string& strErr) {
      Stmt p = Prepare(pDb, strSql, strErr);
      if (!p) return StoreResult::Failed;
      for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(p.get(), static_cast<int>(i + 1), params[i]);
      int nCols = sqlite3_column_count(p.get());
      int rcStep;
      while ((rcStep = sqlite3_step(p.get())) == SQLITE_ROW) {
        SqlRow row;
        for (int c = 0; c < nCols; ++c) row.push_back(ColumnText(p.get(), c));
        rows.push_back(std::move(row));
      }
      if (rcStep != SQLITE_DONE) {
        strErr = DbError(pDb, "reading the funnel");
        return ResultOf(rcStep);
      }
      return StoreResult::Ok;
    };
    StoreResult r = QueryFunnelView(select, filter, view, strError);
    // Runs after a failed query too: a transaction left open would make the next BEGIN fail and,
    // by holding its old snapshot, keep the write-ahead log from being reused.
    sqlite3_exec(pDb, "COMMIT", nullptr, nullptr, nullptr);
    return r;
  }

  // Removes at most nMaxRows reports, oldest first, so that one call does not hold the writer for
  // long. With 25000 expired reports and a limit of 10000, three calls remove 10000, 10000 and
  // 5000. The single DELETE is its own transaction, and the delete triggers lower the summaries
  // within it.
  StoreResult Prune(int64_t nBeforeMs, size_t nMaxRows, uint64_t& nRemoved, std::string& strError) override {
    std::lock_guard lock(m_writeMutex);
    nRemoved = 0;
    Stmt p = Prepare(m_pWriter.get(),
                     "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE received_ms < ?1"
                     " ORDER BY received_ms LIMIT ?2)",
                     strError);
    if (!p) return StoreResult::Failed;
    sqlite3_bind_int64(p.get(), 1, nBeforeMs);
    sqlite3_bind_int64(p.get(), 2, static_cast<int64_t>(nMaxRows));
    const int rc = sqlite3_step(p.get());
    if (rc != SQLITE_DONE) {
      strError = DbError(m_pWriter.get(), "pruning reports");
      return ResultOf(rc);
    }
    // sqlite3_changes counts the rows this DELETE removed itself and leaves out the summary rows
    // its triggers touched, so the number is that of reports.
    nRemoved = static_cast<uint64_t>(sqlite3_changes(m_pWriter.get()));
    return StoreResult::Ok;
  }

  // Makes the reader touch the database file. COUNT(*) gives one row even for an empty schema, so
  // anything but SQLITE_ROW is a failure. It can wait for a running Query, but not for a batch.
  StoreResult Ping(std::string& strError) override {
    std::lock_guard lock(m_readMutex);
    Stmt p = Prepare(m_pReader.get(), "SELECT COUNT(*) FROM sqlite_schema", strError);
    if (!p) return StoreResult::Failed;
    const int rc = sqlite3_step(p.get());
    if (rc == SQLITE_ROW) return StoreResult::Ok;
    strError = DbError(m_pReader.get(), "statistics database");
    return ResultOf(rc);
  }

  const char* Kind() const override { return "sqlite"; }

 private:
  // Guards m_pWriter and the prepared m_pInsert, for InsertBatch and Prune alike.
  std::mutex m_writeMutex;
  Db m_pWriter;
  Stmt m_pInsert;  // prepared once; finalized before the connection closes (declared after it)
  // Guards m_pReader. One shared mutex would make queries wait for batches again.
  std::mutex m_readMutex;
  Db m_pReader;
};

}  // namespace

std::unique_ptr<CReportStore> OpenSqliteStore(const std::string& strPath, std::string& strError) {
  auto fail = [&](const std::string& strWhy) {
    strError = "cannot open the statistics database " + strPath + ": " + strWhy;
    return nullptr;
  };
  std::string strWhy;
  Db pWriter = OpenConnection(strPath, strWhy);
  if (!pWriter) return fail(strWhy);

  Stmt pWal = Prepare(pWriter.get(), "PRAGMA journal_mode=WAL", strWhy);
  if (!pWal || sqlite3_step(pWal.get()) != SQLITE_ROW) return fail(sqlite3_errmsg(pWriter.get()));
  std::string strMode = ColumnText(pWal.get(), 0);
  pWal.reset();
  if (strMode != "wal") {
    // A read-only or newer file may refuse the switch; say what the version check would say first.
    if (!Migrate(pWriter.get(), strWhy)) return fail(strWhy);
    return fail("the file system does not support write-ahead logging (journal mode " + strMode + ")");
  }
  // FULL: every commit flushes the log before it returns, so a report answered
  // 200 survives a crash of the machine too (NORMAL would only flush at checkpoints).
  if (!Exec(pWriter.get(), "PRAGMA synchronous=FULL", strWhy) || !Migrate(pWriter.get(), strWhy)) {
    return fail(strWhy);
  }
  Db pReader = OpenConnection(strPath, strWhy);
  if (!pReader) return fail(strWhy);
  return std::make_unique<CSqliteStore>(std::move(pWriter), std::move(pReader));
}

// Looks at the start of the string only. " host = db1" is accepted: blanks, the word host, blanks,
// then '='. "reports.db" is not, because a dot follows the first word.
bool IsPostgresSpec(const std::string& strSpec) {
  if (strSpec.rfind("postgresql://", 0) == 0 || strSpec.rfind("postgres://", 0) == 0) return true;
  // libpq's keyword form: "host=127.0.0.1 port=5432 dbname=reports". A
  // SQLite file whose name looks like that is given as sqlite:PATH.
  size_t i = strSpec.find_first_not_of(" \t");
  if (i == std::string::npos) return false;
  const size_t nWord = i;
  while (i < strSpec.size() && (std::isalnum(static_cast<unsigned char>(strSpec[i])) || strSpec[i] == '_')) ++i;
  // No word at the start, as in "/data/a=b.db", means a path even though an '=' comes later.
  if (i == nWord) return false;
  while (i < strSpec.size() && (strSpec[i] == ' ' || strSpec[i] == '\t')) ++i;
  return i < strSpec.size() && strSpec[i] == '=';
}

// Cuts the seven characters of "sqlite:" and leaves other strings as they are, so "sqlite:a=b.db"
// gives "a=b.db".
std::string SqlitePathOf(const std::string& strSpec) {
  return strSpec.rfind("sqlite:", 0) == 0 ? strSpec.substr(7) : strSpec;
}

std::unique_ptr<CReportStore> OpenReportStore(const std::string& strSpec, std::string& strError) {
  if (strSpec.empty()) {
    strError = "no statistics database given";
    return nullptr;
  }
  // Tested on the full spec, before the prefix is cut. "sqlite:a=b.db" has a colon after its first
  // word and so goes to SQLite, while a bare "a=b.db" is taken for PostgreSQL.
  if (IsPostgresSpec(strSpec)) return OpenPostgresStore(strSpec, strError);
  const std::string strPath = SqlitePathOf(strSpec);
  // SQLite accepts an empty name and opens a temporary database that vanishes on close, so the
  // reports would be lost without an error.
  if (strPath.empty()) {
    strError = "sqlite: needs a file name after it (sqlite:/var/lib/veltroy-stats/reports.db)";
    return nullptr;
  }
  return OpenSqliteStore(strPath, strError);
}

}  // namespace veltroy::stats
