// The PostgreSQL store: opening and migrating the database, the funnel
// pages (read through a connection of their own), and InsertBatch for a
// caller that stores from a thread (the dispatcher's loops store through
// stats_pg_loop instead), one batch at a time on one connection. A
// connection that broke is made anew on the next call, so the store
// reconnects by itself after a restart of the database or the network.
#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>

#include "stats_funnel_sql.h"
#include "stats_pg_common.h"
#include "stats_store.h"

namespace veltroy::stats {

namespace {

// The type number PostgreSQL gives BYTEA columns. Query compares it with each result column's type
// to find the values that need unescaping.
constexpr unsigned kByteaOid = 17;

// Migration N takes a database of version N-1 to version N (the same versions as the SQLite file).
constexpr const char* kMigrations[] = {
    // 1: the reports table. The file name is bytes (an installer may send GBK), so BYTEA.
    "CREATE TABLE reports("
    " id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " received_ms BIGINT NOT NULL,"
    " peer TEXT NOT NULL,"
    " gid BIGINT NOT NULL,"
    " pid BIGINT NOT NULL,"
    " exename BYTEA NOT NULL,"
    " step SMALLINT NOT NULL CONSTRAINT reports_step_check CHECK(step BETWEEN 0 AND 5),"
    " channelid BIGINT NOT NULL,"
    " ts BIGINT NOT NULL);"
    "CREATE INDEX reports_funnel ON reports(gid, pid, channelid, step);",
    // 2: failed installs (step 6 with an error code) and test builds counted apart.
    "ALTER TABLE reports DROP CONSTRAINT reports_step_check,"
    " ADD CONSTRAINT reports_step_check CHECK(step BETWEEN 0 AND 6),"
    " ADD COLUMN test_build SMALLINT NOT NULL DEFAULT 0,"
    " ADD COLUMN error_code BIGINT;"
    "UPDATE reports SET test_build = 1"
    " WHERE substring(upper(encode(exename, 'escape')) from '_T([0-9]*)') ~ '[1-9]';"
    "DROP INDEX reports_funnel;"
    "CREATE INDEX reports_funnel ON reports(gid, pid, channelid, test_build, step);"
    "CREATE INDEX reports_time ON reports(received_ms);",
    // 3: the funnel's summaries (as in the SQLite file), kept up by
    // statement triggers over the rows of each insert or delete: one
    // aggregated upsert per batch, its rows taken in key order so that
    // concurrent batches lock them in the same order and never deadlock.
    "CREATE TABLE funnel_hours("
    " gid BIGINT NOT NULL, pid BIGINT NOT NULL, channelid BIGINT NOT NULL, test_build SMALLINT NOT NULL,"
    " step SMALLINT NOT NULL, error_code BIGINT NOT NULL, hour BIGINT NOT NULL, n BIGINT NOT NULL,"
    " PRIMARY KEY(gid, pid, channelid, test_build, step, error_code, hour));"
    "CREATE TABLE funnel_totals("
    " gid BIGINT NOT NULL, pid BIGINT NOT NULL, channelid BIGINT NOT NULL, test_build SMALLINT NOT NULL,"
    " step SMALLINT NOT NULL, error_code BIGINT NOT NULL, n BIGINT NOT NULL,"
    " PRIMARY KEY(gid, pid, channelid, test_build, step, error_code));"
    "CREATE TABLE funnel_installs("
    " hour BIGINT NOT NULL, gid BIGINT NOT NULL, pid BIGINT NOT NULL, channelid BIGINT NOT NULL,"
    " n BIGINT NOT NULL, PRIMARY KEY(hour, gid, pid, channelid));"
    "CREATE TABLE funnel_names("
    " gid BIGINT NOT NULL, pid BIGINT NOT NULL, channelid BIGINT NOT NULL, test_build SMALLINT NOT NULL,"
    " exename BYTEA NOT NULL, n BIGINT NOT NULL, PRIMARY KEY(gid, pid, channelid, test_build, exename));"
    "CREATE INDEX funnel_names_top ON funnel_names(gid, pid, channelid, test_build, n DESC, exename);"
    "CREATE TABLE funnel_name_counts("
    " gid BIGINT NOT NULL, pid BIGINT NOT NULL, channelid BIGINT NOT NULL, test_build SMALLINT NOT NULL,"
    " names BIGINT NOT NULL, PRIMARY KEY(gid, pid, channelid, test_build));"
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
    "CREATE FUNCTION veltroy_funnel_count() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " INSERT INTO funnel_hours AS f SELECT gid, pid, channelid, test_build, step, COALESCE(error_code, -1),"
    "  received_ms / 3600000, COUNT(*) FROM new_rows GROUP BY 1, 2, 3, 4, 5, 6, 7 ORDER BY 1, 2, 3, 4, 5, 6, 7"
    "  ON CONFLICT(gid, pid, channelid, test_build, step, error_code, hour) DO UPDATE SET n = f.n + EXCLUDED.n;"
    " INSERT INTO funnel_totals AS f SELECT gid, pid, channelid, test_build, step, COALESCE(error_code, -1),"
    "  COUNT(*) FROM new_rows GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6"
    "  ON CONFLICT(gid, pid, channelid, test_build, step, error_code) DO UPDATE SET n = f.n + EXCLUDED.n;"
    " INSERT INTO funnel_installs AS f SELECT received_ms / 3600000, gid, pid, channelid, COUNT(*) FROM new_rows"
    "  WHERE step = 2 AND test_build = 0 GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4"
    "  ON CONFLICT(hour, gid, pid, channelid) DO UPDATE SET n = f.n + EXCLUDED.n;"
    " WITH up AS (INSERT INTO funnel_names AS f SELECT gid, pid, channelid, test_build, exename, COUNT(*)"
    "  FROM new_rows GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5"
    "  ON CONFLICT(gid, pid, channelid, test_build, exename) DO UPDATE SET n = f.n + EXCLUDED.n"
    "  RETURNING f.gid, f.pid, f.channelid, f.test_build, (f.xmax = 0) AS fresh)"
    " INSERT INTO funnel_name_counts AS c SELECT gid, pid, channelid, test_build, COUNT(*) FROM up WHERE fresh"
    "  GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4"
    "  ON CONFLICT(gid, pid, channelid, test_build) DO UPDATE SET names = c.names + EXCLUDED.names;"
    " RETURN NULL; END $f$;"
    "CREATE TRIGGER funnel_count AFTER INSERT ON reports REFERENCING NEW TABLE AS new_rows"
    " FOR EACH STATEMENT EXECUTE FUNCTION veltroy_funnel_count();"
    "CREATE FUNCTION veltroy_funnel_uncount() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " UPDATE funnel_hours AS f SET n = f.n - o.n FROM (SELECT gid, pid, channelid, test_build, step,"
    "  COALESCE(error_code, -1) AS error_code, received_ms / 3600000 AS hour, COUNT(*) AS n FROM old_rows"
    "  GROUP BY 1, 2, 3, 4, 5, 6, 7) AS o WHERE f.gid = o.gid AND f.pid = o.pid AND f.channelid = o.channelid AND "
    "f.test_build = o.test_build AND f.step = o.step AND f.error_code = o.error_code"
    "  AND f.hour = o.hour;"
    " DELETE FROM funnel_hours AS f USING (SELECT DISTINCT gid, pid, channelid, test_build, step,"
    "  COALESCE(error_code, -1) AS error_code, received_ms / 3600000 AS hour FROM old_rows) AS o"
    "  WHERE f.gid = o.gid AND f.pid = o.pid AND f.channelid = o.channelid AND f.test_build = o.test_build AND f.step "
    "= o.step AND f.error_code = o.error_code AND f.hour = o.hour AND f.n <= 0;"
    " UPDATE funnel_totals AS f SET n = f.n - o.n FROM (SELECT gid, pid, channelid, test_build, step,"
    "  COALESCE(error_code, -1) AS error_code, COUNT(*) AS n FROM old_rows GROUP BY 1, 2, 3, 4, 5, 6) AS o"
    "  WHERE f.gid = o.gid AND f.pid = o.pid AND f.channelid = o.channelid AND f.test_build = o.test_build AND f.step "
    "= o.step AND f.error_code = o.error_code;"
    " DELETE FROM funnel_totals WHERE n <= 0;"
    " UPDATE funnel_installs AS f SET n = f.n - o.n FROM (SELECT received_ms / 3600000 AS hour, gid, pid,"
    "  channelid, COUNT(*) AS n FROM old_rows WHERE step = 2 AND test_build = 0 GROUP BY 1, 2, 3, 4) AS o"
    "  WHERE f.hour = o.hour AND f.gid = o.gid AND f.pid = o.pid AND f.channelid = o.channelid;"
    " DELETE FROM funnel_installs AS f USING (SELECT DISTINCT received_ms / 3600000 AS hour FROM old_rows) AS o"
    "  WHERE f.hour = o.hour AND f.n <= 0;"
    " UPDATE funnel_names AS f SET n = f.n - o.n FROM (SELECT gid, pid, channelid, test_build, exename,"
    "  COUNT(*) AS n FROM old_rows GROUP BY 1, 2, 3, 4, 5) AS o WHERE f.gid = o.gid AND f.pid = o.pid AND f.channelid "
    "= o.channelid AND f.test_build = o.test_build AND f.exename = o.exename;"
    " WITH gone AS (DELETE FROM funnel_names AS f USING (SELECT DISTINCT gid, pid, channelid, test_build,"
    "  exename FROM old_rows) AS o WHERE f.gid = o.gid AND f.pid = o.pid AND f.channelid = o.channelid AND "
    "f.test_build = o.test_build AND f.exename = o.exename AND f.n <= 0"
    "  RETURNING f.gid, f.pid, f.channelid, f.test_build)"
    " UPDATE funnel_name_counts AS c SET names = c.names - g.k FROM (SELECT gid, pid, channelid, test_build,"
    "  COUNT(*) AS k FROM gone GROUP BY 1, 2, 3, 4) AS g WHERE c.gid = g.gid AND c.pid = g.pid AND c.channelid = "
    "g.channelid AND c.test_build = g.test_build;"
    " DELETE FROM funnel_name_counts AS c USING (SELECT DISTINCT gid, pid, channelid, test_build FROM old_rows) AS o"
    "  WHERE c.gid = o.gid AND c.pid = o.pid AND c.channelid = o.channelid AND c.test_build = o.test_build AND c.names "
    "<= 0;"
    " RETURN NULL; END $f$;"
    "CREATE TRIGGER funnel_uncount AFTER DELETE ON reports REFERENCING OLD TABLE AS old_rows"
    " FOR EACH STATEMENT EXECUTE FUNCTION veltroy_funnel_uncount();",
    // 4: report ids (a report sent again is stored once: the insert skips
    // it, so the summaries' trigger counts it once) and the kind of a failure.
    "ALTER TABLE reports ADD COLUMN report_id TEXT, ADD COLUMN failure_kind TEXT;"
    "CREATE UNIQUE INDEX reports_report_id ON reports(report_id);"
    // The failures by kind, kept up like the other summaries.
    "CREATE TABLE funnel_kinds("
    " gid BIGINT NOT NULL, pid BIGINT NOT NULL, channelid BIGINT NOT NULL, test_build SMALLINT NOT NULL,"
    " kind TEXT NOT NULL, n BIGINT NOT NULL, PRIMARY KEY(gid, pid, channelid, test_build, kind));"
    "INSERT INTO funnel_kinds SELECT gid, pid, channelid, test_build, COALESCE(failure_kind, ''), COUNT(*)"
    " FROM reports WHERE step = 6 GROUP BY 1, 2, 3, 4, 5;"
    "CREATE FUNCTION veltroy_kind_count() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " INSERT INTO funnel_kinds AS f SELECT gid, pid, channelid, test_build, COALESCE(failure_kind, ''), COUNT(*)"
    "  FROM new_rows WHERE step = 6 GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5"
    "  ON CONFLICT(gid, pid, channelid, test_build, kind) DO UPDATE SET n = f.n + EXCLUDED.n;"
    " RETURN NULL; END $f$;"
    "CREATE TRIGGER funnel_kind_count AFTER INSERT ON reports REFERENCING NEW TABLE AS new_rows"
    " FOR EACH STATEMENT EXECUTE FUNCTION veltroy_kind_count();"
    "CREATE FUNCTION veltroy_kind_uncount() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN"
    " UPDATE funnel_kinds AS f SET n = f.n - d.n FROM (SELECT gid, pid, channelid, test_build,"
    "  COALESCE(failure_kind, '') AS kind, COUNT(*) AS n FROM old_rows WHERE step = 6 GROUP BY 1, 2, 3, 4, 5) AS d"
    "  WHERE f.gid = d.gid AND f.pid = d.pid AND f.channelid = d.channelid AND f.test_build = d.test_build"
    "  AND f.kind = d.kind;"
    " DELETE FROM funnel_kinds WHERE n <= 0;"
    " RETURN NULL; END $f$;"
    "CREATE TRIGGER funnel_kind_uncount AFTER DELETE ON reports REFERENCING OLD TABLE AS old_rows"
    " FOR EACH STATEMENT EXECUTE FUNCTION veltroy_kind_uncount();",
};
// Entry v takes a database from version v to v + 1, so the last entry must lead to kSchemaVersion.
// A new migration goes at the end together with a raised kSchemaVersion; a database that has
// recorded a version never runs that entry again, so a change to an old entry reaches new
// databases only.
static_assert(std::size(kMigrations) == kSchemaVersion);

using pg::Classify;
using pg::Conn;
using pg::Result;
using pg::Trimmed;

// Runs a command; on failure a message and how bad it is.
StoreResult Run(PGconn* pConn, const char* pszSql, std::string& strError, const char* pszWhat) {
  // PQexec accepts several statements in one string, which the migrations rely on. It stops at the
  // first one that fails and returns the result of the last one it ran.
  Result pRes(PQexec(pConn, pszSql));
  if (pg::IsOk(pRes.get())) return StoreResult::Ok;
  // The text comes from the connection, not the result, because PQexec can return a null result,
  // for instance when the command could not be sent.
  strError = std::string(pszWhat) + ": " + Trimmed(PQerrorMessage(pConn));
  return Classify(pConn, pRes.get());
}

// Opens a connection and blocks until it is usable or has failed. On failure it returns null with
// the bare libpq message in strError; the callers put their own words in front.
Conn Connect(const std::string& strUri, std::string& strError) {
  pg::ConnectParams params(strUri);
  // The final 1 lets libpq expand a dbname value that is itself a URI or a keyword string.
  Conn pConn(PQconnectdbParams(params.keys.data(), params.values.data(), 1));
  if (!pConn) {
    strError = "out of memory";
    return nullptr;
  }
  // libpq returns a handle even when the connection failed, so a non-null pointer alone proves
  // nothing. The message has to be copied before the handle is released on return.
  if (PQstatus(pConn.get()) != CONNECTION_OK) {
    strError = Trimmed(PQerrorMessage(pConn.get()));
    return nullptr;
  }
  // By default libpq prints notices to stderr. The CREATE TABLE IF NOT EXISTS in Migrate raises
  // one at each start after the first.
  PQsetNoticeProcessor(
      pConn.get(), [](void*, const char*) {}, nullptr);  // "already exists, skipping" and the like
  return pConn;
}

// Brings the schema up to kSchemaVersion in a single transaction. PostgreSQL rolls back table,
// index and trigger changes too, so a failure in any step leaves the database at the version it
// had before.
bool Migrate(PGconn* pConn, std::string& strError) {
  if (Run(pConn, "BEGIN", strError, "migration") != StoreResult::Ok) return false;
  // Two dispatchers starting at once must not both migrate.
  if (Run(pConn, "SELECT pg_advisory_xact_lock(5356001)", strError, "migration") != StoreResult::Ok ||
      Run(pConn,
          "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY, applied_ms BIGINT NOT NULL)",
          strError, "migration") != StoreResult::Ok) {
    // The lock belongs to the transaction, so the rollback releases it as well. strError already
    // holds the message from Run.
    Result(PQexec(pConn, "ROLLBACK"));
    return false;
  }
  // Read only after the lock is held: a process that waited for another one's migration then sees
  // the versions it committed and has nothing left to do. An empty table gives 0, which means that
  // every migration is due.
  Result pRes(PQexec(pConn, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  if (PQresultStatus(pRes.get()) != PGRES_TUPLES_OK || PQntuples(pRes.get()) != 1) {
    // The message is taken before the ROLLBACK, since the next command on the connection replaces
    // it.
    strError = Trimmed(PQerrorMessage(pConn));
    Result(PQexec(pConn, "ROLLBACK"));
    return false;
  }
  int nVersion = std::atoi(PQgetvalue(pRes.get(), 0, 0));
  // A newer schema is refused rather than used, because the statements here know nothing of its
  // tables and triggers. An equal version passes, skips the loop and just commits.
  if (nVersion > kSchemaVersion) {
    Result(PQexec(pConn, "ROLLBACK"));
    strError = "it was written by a newer version of veltroy (schema " + std::to_string(nVersion) + ")";
    return false;
  }
  // From version 2, v = 2 runs kMigrations[2] and records version 3, then v = 3 runs
  // kMigrations[3] and records version 4. Each step and its record share the transaction, so a
  // recorded version always has its tables.
  for (int v = nVersion; v < kSchemaVersion; ++v) {
    std::string strRecord =
        "INSERT INTO schema_migrations(version, applied_ms)"
        " VALUES(" +
        std::to_string(v + 1) + ", (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT)";
    if (Run(pConn, kMigrations[v], strError, "migration") != StoreResult::Ok ||
        Run(pConn, strRecord.c_str(), strError, "migration") != StoreResult::Ok) {
      Result(PQexec(pConn, "ROLLBACK"));
      // Run has put the database's own message in strError; this adds which schema step it belongs
      // to.
      strError = "migration to schema " + std::to_string(v + 1) + " failed: " + strError;
      return false;
    }
  }
  return Run(pConn, "COMMIT", strError, "migration") == StoreResult::Ok;
}

// ?N placeholders of the shared queries become $N.
std::string DollarPlaceholders(const std::string& strSql) {
  // Only the mark changes and the number stays: "gid = ?1 AND pid = ?2" becomes "gid = $1 AND pid
  // = $2", and a number used twice still means the same parameter. Every '?' is replaced, even
  // inside a quoted literal, so the shared queries may use the character for placeholders only.
  std::string out = strSql;
  for (char& ch : out)
    if (ch == '?') ch = '$';
  return out;
}

// Holds two connections, each with its own mutex: the writer for InsertBatch and Prune, the reader
// for Query and Ping. A long funnel read therefore does not hold up storing, while calls on the
// same side wait for each other, as a libpq connection can serve only one thread at a time.
class CPostgresStore final : public CReportStore {
 public:
  // pFirst is the connection that OpenPostgresStore has already migrated. It becomes the writer;
  // the reader stays null until the first Query or Ping opens it.
  explicit CPostgresStore(std::string strUri, Conn pFirst)
      : m_strUri(std::move(strUri)), m_pWriter(std::move(pFirst)) {}

  StoreResult InsertBatch(const std::vector<StoredReport>& batch, std::string& strError) override {
    std::lock_guard lock(m_writeMutex);
    // PQstatus only reads libpq's local state and sends nothing. A connection lost while idle
    // still looks good here, the statement on it fails, and the call after that one reconnects.
    if (!m_pWriter || PQstatus(m_pWriter.get()) != CONNECTION_OK) {
      // Prepared statements live in the server session, so a new connection does not have the
      // insert yet.
      m_bPrepared = false;
      m_pWriter = Connect(m_strUri, strError);
      if (!m_pWriter) {
        strError = "statistics database: " + strError;
        return StoreResult::Unavailable;
      }
    }
    return Insert(batch, strError);
  }

  StoreResult Query(const FunnelFilter& filter, FunnelView& view, std::string& strError) override {
    std::lock_guard lock(m_readMutex);
    if (!m_pReader || PQstatus(m_pReader.get()) != CONNECTION_OK) {
      m_pReader = Connect(m_strUri, strError);
      if (!m_pReader) {
        strError = "statistics database: " + strError;
        return StoreResult::Unavailable;
      }
    }
    PGconn* pConn = m_pReader.get();
    // Under REPEATABLE READ all the selects of one view read the same snapshot. Without it, a
    // batch committed between two of them could make the step counts disagree with the file names
    // or failures shown beside them.
    StoreResult r = Run(pConn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", strError, "reading the funnel");
    if (r != StoreResult::Ok) return r;
    // Adapts libpq to the callback that QueryFunnelView runs its selects through: numbers go out
    // as text parameters and each row comes back as strings. The captured raw pointer stays valid
    // because m_readMutex is held for the whole call, so nothing can replace m_pReader meanwhile.
    SqlSelect select = [pConn](const std::string& strSql, const std::vector<int64_t>& params, std::vector<SqlRow>& rows,
                               std::string& strErr) {
      std::vector<std::string> texts;
      for (int64_t n : params) texts.push_back(std::to_string(n));
      // The pointers are collected in a second loop, once texts has stopped growing. Growth can
      // move the strings, and a short string's characters move with it, which would leave earlier
      // pointers dangling.
      std::vector<const char*> values;
      for (const std::string& s : texts) values.push_back(s.c_str());
      Result pRes(PQexecParams(pConn, DollarPlaceholders(strSql).c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
      // A select that matches no rows also ends in PGRES_TUPLES_OK, so an empty result is a
      // success that adds nothing to rows.
      if (PQresultStatus(pRes.get()) != PGRES_TUPLES_OK) {
        strErr = "reading the funnel: " + Trimmed(PQerrorMessage(pConn));
        return Classify(pConn, pRes.get());
      }
      int nRows = PQntuples(pRes.get()), nCols = PQnfields(pRes.get());
      for (int i = 0; i < nRows; ++i) {
        SqlRow row;
        for (int c = 0; c < nCols; ++c) {
          const char* pszValue = PQgetvalue(pRes.get(), i, c);
          // Results arrive as text, where BYTEA is escaped: in hex form the name "Se" reads
          // \x5365. It is turned back into raw bytes, and the explicit length keeps zero bytes
          // within the value.
          if (PQftype(pRes.get(), c) == kByteaOid) {
            size_t nLen = 0;
            unsigned char* pBytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(pszValue), &nLen);
            row.emplace_back(pBytes ? std::string(reinterpret_cast<char*>(pBytes), nLen) : std::string());
            // The buffer was allocated by libpq and has to be released by libpq's own function,
            // after row has taken its copy.
            PQfreemem(pBytes);
          } else {
            // An SQL NULL arrives as an empty string of length 0, so callers cannot tell it from
            // empty text.
            row.emplace_back(pszValue, static_cast<size_t>(PQgetlength(pRes.get(), i, c)));
          }
        }
        rows.push_back(std::move(row));
      }
      return StoreResult::Ok;
    };
    r = QueryFunnelView(select, filter, view, strError);
    // The transaction must end on both paths, or the next Query would send its BEGIN inside the
    // old one, which after a failed select rejects everything but a rollback. The reply is
    // ignored: the transaction was read only, and on a broken connection this simply fails and the
    // next call reconnects.
    Result(PQexec(pConn, r == StoreResult::Ok ? "COMMIT" : "ROLLBACK"));
    return r;
  }

  // Shares the writer connection and its mutex with InsertBatch, so a batch of deletes and a batch
  // of inserts from this store take turns. The caller repeats the call for as long as full batches
  // come back.
  StoreResult Prune(int64_t nBeforeMs, size_t nMaxRows, uint64_t& nRemoved, std::string& strError) override {
    std::lock_guard lock(m_writeMutex);
    // Set before anything can fail, so that each error return reports 0 rows.
    nRemoved = 0;
    if (!m_pWriter || PQstatus(m_pWriter.get()) != CONNECTION_OK) {
      // Prune may be the call that replaces the connection. If the flag stayed set, the next
      // Insert would execute a statement that the new session has never seen.
      m_bPrepared = false;
      m_pWriter = Connect(m_strUri, strError);
      if (!m_pWriter) {
        strError = "statistics database: " + strError;
        return StoreResult::Unavailable;
      }
    }
    // Named strings, because values keeps pointers into them until the statement has run.
    const std::string strBefore = std::to_string(nBeforeMs), strMax = std::to_string(nMaxRows);
    const char* values[] = {strBefore.c_str(), strMax.c_str()};
    // PostgreSQL's DELETE has no LIMIT, so the subquery picks the oldest ids, which the index on
    // received_ms helps to find. The comparison is strict: a report received exactly at nBeforeMs
    // stays. Sent outside an explicit transaction, the statement commits by itself, together with
    // the summary changes its delete triggers make; if it fails, neither happens.
    Result pRes(PQexecParams(m_pWriter.get(),
                             "DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE received_ms < $1"
                             " ORDER BY received_ms LIMIT $2)",
                             2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(pRes.get()) != PGRES_COMMAND_OK) {
      strError = "pruning reports: " + Trimmed(PQerrorMessage(m_pWriter.get()));
      return Classify(m_pWriter.get(), pRes.get());
    }
    // libpq gives the number of deleted rows as text, "250" for 250 rows.
    nRemoved = std::strtoull(PQcmdTuples(pRes.get()), nullptr, 10);
    return StoreResult::Ok;
  }

  // Uses the reader, so a health check never waits for a batch being stored, though it does wait
  // for a funnel read in progress.
  StoreResult Ping(std::string& strError) override {
    std::lock_guard lock(m_readMutex);
    if (!m_pReader || PQstatus(m_pReader.get()) != CONNECTION_OK) {
      m_pReader = Connect(m_strUri, strError);
      if (!m_pReader) {
        strError = "statistics database: " + strError;
        return StoreResult::Unavailable;
      }
    }
    // Only a real round trip shows a dead connection, since PQstatus may still report the state
    // from before the loss.
    StoreResult r = Run(m_pReader.get(), "SELECT 1", strError, "statistics database");
    // A broken connection is made anew on the next call.
    if (r != StoreResult::Ok && PQstatus(m_pReader.get()) != CONNECTION_OK) m_pReader.reset();
    // Every failure becomes Unavailable here, even one that Classify calls Failed: for a ping, the
    // database either answers or is away.
    return r == StoreResult::Ok ? r : StoreResult::Unavailable;
  }

  const char* Kind() const override { return "postgresql"; }

 private:
  // One prepared statement per batch, its columns bound as ten array
  // parameters: a single statement, so a single transaction, and a single
  // round trip to the server (a COPY takes two). Every value is data in an
  // array literal; none is ever SQL.
  StoreResult Insert(const std::vector<StoredReport>& batch, std::string& strError) {
    PGconn* pConn = m_pWriter.get();
    // Prepared once per connection, at the first batch. The server keeps the statement under its
    // name for the whole session, and preparing the same name again would be an error.
    if (!m_bPrepared) {
      Result pRes(PQprepare(pConn, pg::kInsertName, pg::kInsertSql, 0, nullptr));
      if (PQresultStatus(pRes.get()) != PGRES_COMMAND_OK) {
        strError = "storing reports: " + Trimmed(PQerrorMessage(pConn));
        return Classify(pConn, pRes.get());
      }
      // Set only after the server has accepted the statement, so a failed attempt is repeated with
      // the next batch.
      m_bPrepared = true;
    }
    // Owns the parameter texts that values points to, so it has to live until PQexecPrepared
    // returns.
    pg::InsertParams params(batch);
    // The null lengths and formats mean that all parameters are zero-terminated text. The insert
    // triggers on reports update the summaries within this same statement, so rows and counts are
    // committed together or not at all.
    Result pRes(PQexecPrepared(pConn, pg::kInsertName, pg::kInsertColumns, params.values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(pRes.get()) != PGRES_COMMAND_OK) {
      strError = "storing reports: " + Trimmed(PQerrorMessage(pConn));
      // The flag m_bPrepared stays set: a failed execution does not remove the statement from its
      // session, and a lost connection makes the next InsertBatch or Prune clear it.
      return Classify(pConn, pRes.get());
    }
    return StoreResult::Ok;
  }

  // Never changes after construction, so both sides read it for reconnecting without a common
  // lock.
  const std::string m_strUri;
  // Guards m_pWriter and m_bPrepared.
  std::mutex m_writeMutex;
  Conn m_pWriter;
  bool m_bPrepared = false;  // the insert, on m_pWriter
  // Guards m_pReader. No method takes both mutexes, so their order cannot cause a deadlock.
  std::mutex m_readMutex;
  Conn m_pReader;
};

}  // namespace

// Connects and migrates before a store exists, so a caller never holds one with an old schema.
// Later reconnects do not migrate again.
std::unique_ptr<CReportStore> OpenPostgresStore(const std::string& strUri, std::string& strError) {
  // The URI may carry a password: messages name the database by its kind only.
  auto fail = [&](const std::string& strWhy) {
    strError = "cannot open the PostgreSQL statistics database: " + strWhy;
    return nullptr;
  };
  // Collects the bare reason; fail puts the common prefix in front and writes the result to
  // strError.
  std::string strWhy;
  Conn pConn = Connect(strUri, strWhy);
  // Matches on the word in libpq's message, as in "no password supplied", and only then adds the
  // hint on where to put one.
  if (!pConn && strWhy.find("password") != std::string::npos)
    strWhy +=
        " (give the password in a password file: PGPASSFILE=FILE, or LoadCredential=pgpass:FILE in the "
        "systemd unit; never in the URI of a configuration file others can read)";
  if (!pConn) return fail(strWhy);
  if (!Migrate(pConn.get(), strWhy)) return fail(strWhy);
  // The migrated connection moves into the store as its writer. On the failure paths above, pConn
  // closes it on return.
  return std::make_unique<CPostgresStore>(strUri, std::move(pConn));
}

}  // namespace veltroy::stats
