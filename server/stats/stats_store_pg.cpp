// The PostgreSQL store. Writers take a connection from a small pool (several
// batches can commit at once, so the server's own group commit joins their
// flushes); the funnel pages read through one more connection. A connection
// that broke is dropped and a new one is made on the next call, so the store
// reconnects by itself after a restart of the database or the network.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "stats_funnel_sql.h"
#include "stats_store.h"

namespace veltroy::stats {

namespace {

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
};
static_assert(std::size(kMigrations) == kSchemaVersion);

struct ConnCloser {
  void operator()(PGconn* p) const { PQfinish(p); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
struct ResultDeleter {
  void operator()(PGresult* p) const { PQclear(p); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The first line of a libpq message: the rest (the statement, a caret) is for a console, not a log line.
std::string Trimmed(const char* psz) {
  std::string s = psz ? psz : "";
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Connection lost, server shutting down or starting, out of resources: worth another try later.
StoreResult Classify(PGconn* pConn, const PGresult* pRes) {
  if (PQstatus(pConn) != CONNECTION_OK) return StoreResult::Unavailable;
  const char* pszState = pRes ? PQresultErrorField(pRes, PG_DIAG_SQLSTATE) : nullptr;
  if (!pszState) return StoreResult::Unavailable;  // no answer at all
  std::string strState = pszState;
  if (strState.rfind("08", 0) == 0 || strState.rfind("57P", 0) == 0 || strState.rfind("53", 0) == 0 ||
      strState == "40001" || strState == "40P01") {
    return StoreResult::Unavailable;
  }
  return StoreResult::Failed;
}

bool IsOk(const PGresult* pRes) {
  ExecStatusType st = PQresultStatus(pRes);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Runs a command; on failure a message and how bad it is.
StoreResult Run(PGconn* pConn, const char* pszSql, std::string& strError, const char* pszWhat) {
  Result pRes(PQexec(pConn, pszSql));
  if (IsOk(pRes.get())) return StoreResult::Ok;
  strError = std::string(pszWhat) + ": " + Trimmed(PQerrorMessage(pConn));
  return Classify(pConn, pRes.get());
}

Conn Connect(const std::string& strUri, std::string& strError) {
  // The URI comes last so that its own connect_timeout, if any, wins.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "veltroy-stats", strUri.c_str(), nullptr};
  Conn pConn(PQconnectdbParams(keys, values, 1));
  if (!pConn) {
    strError = "out of memory";
    return nullptr;
  }
  if (PQstatus(pConn.get()) != CONNECTION_OK) {
    strError = Trimmed(PQerrorMessage(pConn.get()));
    return nullptr;
  }
  PQsetNoticeProcessor(
      pConn.get(), [](void*, const char*) {}, nullptr);  // "already exists, skipping" and the like
  return pConn;
}

bool Migrate(PGconn* pConn, std::string& strError) {
  if (Run(pConn, "BEGIN", strError, "migration") != StoreResult::Ok) return false;
  // Two dispatchers starting at once must not both migrate.
  if (Run(pConn, "SELECT pg_advisory_xact_lock(5356001)", strError, "migration") != StoreResult::Ok ||
      Run(pConn,
          "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY, applied_ms BIGINT NOT NULL)",
          strError, "migration") != StoreResult::Ok) {
    Result(PQexec(pConn, "ROLLBACK"));
    return false;
  }
  Result pRes(PQexec(pConn, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  if (PQresultStatus(pRes.get()) != PGRES_TUPLES_OK || PQntuples(pRes.get()) != 1) {
    strError = Trimmed(PQerrorMessage(pConn));
    Result(PQexec(pConn, "ROLLBACK"));
    return false;
  }
  int nVersion = std::atoi(PQgetvalue(pRes.get(), 0, 0));
  if (nVersion > kSchemaVersion) {
    Result(PQexec(pConn, "ROLLBACK"));
    strError = "it was written by a newer version of veltroy (schema " + std::to_string(nVersion) + ")";
    return false;
  }
  for (int v = nVersion; v < kSchemaVersion; ++v) {
    std::string strRecord =
        "INSERT INTO schema_migrations(version, applied_ms)"
        " VALUES(" +
        std::to_string(v + 1) + ", (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT)";
    if (Run(pConn, kMigrations[v], strError, "migration") != StoreResult::Ok ||
        Run(pConn, strRecord.c_str(), strError, "migration") != StoreResult::Ok) {
      Result(PQexec(pConn, "ROLLBACK"));
      strError = "migration to schema " + std::to_string(v + 1) + " failed: " + strError;
      return false;
    }
  }
  return Run(pConn, "COMMIT", strError, "migration") == StoreResult::Ok;
}

// ?N placeholders of the shared queries become $N.
std::string DollarPlaceholders(const std::string& strSql) {
  std::string out = strSql;
  for (char& ch : out)
    if (ch == '?') ch = '$';
  return out;
}

class CPostgresStore final : public CReportStore {
 public:
  explicit CPostgresStore(std::string strUri, Conn pFirst) : m_strUri(std::move(strUri)) {
    m_idle.push_back(std::move(pFirst));
  }

  StoreResult InsertBatch(const std::vector<StoredReport>& batch, std::string& strError) override {
    Conn pConn = TakeConnection(strError);
    if (!pConn) return StoreResult::Unavailable;
    StoreResult r = Insert(pConn.get(), batch, strError);
    GiveBack(std::move(pConn));
    return r;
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
    StoreResult r = Run(pConn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", strError, "reading the funnel");
    if (r != StoreResult::Ok) return r;
    SqlSelect select = [pConn](const std::string& strSql, const std::vector<int64_t>& params, std::vector<SqlRow>& rows,
                               std::string& strErr) {
      std::vector<std::string> texts;
      for (int64_t n : params) texts.push_back(std::to_string(n));
      std::vector<const char*> values;
      for (const std::string& s : texts) values.push_back(s.c_str());
      Result pRes(PQexecParams(pConn, DollarPlaceholders(strSql).c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
      if (PQresultStatus(pRes.get()) != PGRES_TUPLES_OK) {
        strErr = "reading the funnel: " + Trimmed(PQerrorMessage(pConn));
        return Classify(pConn, pRes.get());
      }
      int nRows = PQntuples(pRes.get()), nCols = PQnfields(pRes.get());
      for (int i = 0; i < nRows; ++i) {
        SqlRow row;
        for (int c = 0; c < nCols; ++c) {
          const char* pszValue = PQgetvalue(pRes.get(), i, c);
          if (PQftype(pRes.get(), c) == kByteaOid) {
            size_t nLen = 0;
            unsigned char* pBytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(pszValue), &nLen);
            row.emplace_back(pBytes ? std::string(reinterpret_cast<char*>(pBytes), nLen) : std::string());
            PQfreemem(pBytes);
          } else {
            row.emplace_back(pszValue, static_cast<size_t>(PQgetlength(pRes.get(), i, c)));
          }
        }
        rows.push_back(std::move(row));
      }
      return StoreResult::Ok;
    };
    r = QueryFunnelView(select, filter, view, strError);
    Result(PQexec(pConn, r == StoreResult::Ok ? "COMMIT" : "ROLLBACK"));
    return r;
  }

  const char* Kind() const override { return "postgresql"; }

 private:
  Conn TakeConnection(std::string& strError) {
    {
      std::lock_guard lock(m_poolMutex);
      while (!m_idle.empty()) {
        Conn p = std::move(m_idle.back());
        m_idle.pop_back();
        if (PQstatus(p.get()) == CONNECTION_OK) return p;
      }
    }
    Conn p = Connect(m_strUri, strError);
    if (!p) strError = "statistics database: " + strError;
    return p;
  }

  void GiveBack(Conn pConn) {
    if (PQstatus(pConn.get()) != CONNECTION_OK) return;  // dropped: the next call connects anew
    std::lock_guard lock(m_poolMutex);
    m_idle.push_back(std::move(pConn));
  }

  // One COPY per batch: a single statement, so a single transaction, and
  // far cheaper for the server than a many-row INSERT of bound parameters.
  // Every value is data in COPY's text format; none is ever SQL.
  static StoreResult Insert(PGconn* pConn, const std::vector<StoredReport>& batch, std::string& strError) {
    std::string strData;
    strData.reserve(batch.size() * 96);
    for (const StoredReport& s : batch) {
      const InstallReport& r = s.report;
      strData += std::to_string(s.nReceivedMs);
      strData += '\t';
      AppendCopyText(strData, s.strPeer);
      strData += '\t' + std::to_string(r.nGroupId) + '\t' + std::to_string(r.nProductId) + "\t\\\\x";
      static const char kHex[] = "0123456789abcdef";
      for (unsigned char c : r.strExeName) {
        strData += kHex[c >> 4];
        strData += kHex[c & 15];
      }
      strData += '\t' + std::to_string(r.nStep) + '\t' + std::to_string(r.nChannelId) + '\t' + std::to_string(r.nTs) +
                 '\t' + (s.bTestBuild ? "1" : "0") + '\t' +
                 (r.nStep == kFailedStep ? std::to_string(r.nError) : std::string("\\N")) + '\n';
    }
    Result pStart(
        PQexec(pConn,
               "COPY reports(received_ms, peer, gid, pid, exename, step, channelid, ts, test_build, error_code)"
               " FROM STDIN"));
    if (PQresultStatus(pStart.get()) != PGRES_COPY_IN) {
      strError = "storing reports: " + Trimmed(PQerrorMessage(pConn));
      return Classify(pConn, pStart.get());
    }
    bool bSent = PQputCopyData(pConn, strData.data(), static_cast<int>(strData.size())) == 1;
    bSent = PQputCopyEnd(pConn, bSent ? nullptr : "the reports could not be sent") == 1 && bSent;
    StoreResult r = StoreResult::Ok;
    // Read every result up to the end, so the connection is ready for the next batch.
    while (PGresult* pRaw = PQgetResult(pConn)) {
      Result pRes(pRaw);
      if (PQresultStatus(pRes.get()) != PGRES_COMMAND_OK && r == StoreResult::Ok) {
        strError = "storing reports: " + Trimmed(PQerrorMessage(pConn));
        r = Classify(pConn, pRes.get());
      }
    }
    if (r == StoreResult::Ok && !bSent) {
      strError = "storing reports: " + Trimmed(PQerrorMessage(pConn));
      r = StoreResult::Unavailable;
    }
    return r;
  }

  // A text value in COPY's text format: the backslash and the separators escaped.
  static void AppendCopyText(std::string& out, const std::string& strValue) {
    for (char ch : strValue) {
      switch (ch) {
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += ch;
      }
    }
  }

  const std::string m_strUri;
  std::mutex m_poolMutex;
  std::vector<Conn> m_idle;
  std::mutex m_readMutex;
  Conn m_pReader;
};

}  // namespace

std::unique_ptr<CReportStore> OpenPostgresStore(const std::string& strUri, std::string& strError) {
  // The URI may carry a password: messages name the database by its kind only.
  auto fail = [&](const std::string& strWhy) {
    strError = "cannot open the PostgreSQL statistics database: " + strWhy;
    return nullptr;
  };
  std::string strWhy;
  Conn pConn = Connect(strUri, strWhy);
  if (!pConn) return fail(strWhy);
  if (!Migrate(pConn.get(), strWhy)) return fail(strWhy);
  return std::make_unique<CPostgresStore>(strUri, std::move(pConn));
}

}  // namespace veltroy::stats
