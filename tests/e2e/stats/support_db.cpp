#include "support_db.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>

namespace veltroy::stats::test {

std::string BackendName(Backend backend) { return backend == Backend::Sqlite ? "Sqlite" : "Postgres"; }

namespace {

bool IsPg(const std::string& strDb) { return strDb.rfind("postgresql://", 0) == 0; }

// Both loops in ReadRows fetch these columns by index, 0 to 9, and fill Row by position. A column
// added or moved here must move in both loops and in Row too.
constexpr const char* kSelect =
    "SELECT received_ms, peer, gid, pid, exename, step, channelid, ts, test_build, error_code FROM reports ORDER BY id";

// Two hex digits make one byte, so "6162" gives "ab". The test on i + 1 leaves out an odd last
// digit.
std::string Unhex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::vector<Row> ReadRows(const std::string& strDb) {
  std::vector<Row> rows;
  if (IsPg(strDb)) {
    PGconn* pConn = PQconnectdb(strDb.c_str());
    std::string strSql = kSelect;
    // exename may hold bytes that are not valid text, so PostgreSQL sends it as hex and Unhex
    // restores it. The column keeps index 4.
    strSql.replace(strSql.find("exename"), 7, "encode(exename, 'hex')");
    PGresult* pRes = PQexec(pConn, strSql.c_str());
    EXPECT_EQ(PQresultStatus(pRes), PGRES_TUPLES_OK) << PQerrorMessage(pConn);
    // EXPECT_EQ does not leave the function, so the status is tested again: a failed query gives
    // no rows and still reaches the cleanup below.
    for (int i = 0; PQresultStatus(pRes) == PGRES_TUPLES_OK && i < PQntuples(pRes); ++i) {
      auto n = [&](int c) { return std::strtoll(PQgetvalue(pRes, i, c), nullptr, 10); };
      // Parsed as 64 bits before the cast, so 4294967295 arrives whole.
      auto u32 = [&](int c) { return static_cast<uint32_t>(n(c)); };
      rows.push_back({n(0), PQgetvalue(pRes, i, 1), u32(2), u32(3), Unhex(PQgetvalue(pRes, i, 4)), u32(5), u32(6),
                      u32(7), n(8) != 0, PQgetisnull(pRes, i, 9) ? -1 : n(9)});
    }
    PQclear(pRes);
    PQfinish(pConn);
    return rows;
  }
  sqlite3* pDb = nullptr;
  EXPECT_EQ(sqlite3_open_v2(strDb.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* p = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(pDb, kSelect, -1, &p, nullptr), SQLITE_OK) << sqlite3_errmsg(pDb);
  while (p && sqlite3_step(p) == SQLITE_ROW) {
    auto u32 = [&](int i) { return static_cast<uint32_t>(sqlite3_column_int64(p, i)); };
    const char* pszExe = reinterpret_cast<const char*>(sqlite3_column_text(p, 4));
    rows.push_back({sqlite3_column_int64(p, 0), reinterpret_cast<const char*>(sqlite3_column_text(p, 1)), u32(2),
                    u32(3), std::string(pszExe, static_cast<size_t>(sqlite3_column_bytes(p, 4))), u32(5), u32(6),
                    u32(7), sqlite3_column_int(p, 8) != 0,
                    sqlite3_column_type(p, 9) == SQLITE_NULL ? -1 : sqlite3_column_int64(p, 9)});
  }
  // The statement must go first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(p);
  sqlite3_close(pDb);
  return rows;
}

void ExecSql(const std::string& strDb, const std::string& strSql) {
  if (IsPg(strDb)) {
    PgCluster::Sql(strDb, strSql);
    return;
  }
  sqlite3* pDb = nullptr;
  ASSERT_EQ(sqlite3_open(strDb.c_str(), &pDb), SQLITE_OK);
  // The dispatcher may have the same file open, so a lock is waited for up to 5 s instead of
  // failing at once.
  sqlite3_busy_timeout(pDb, 5000);
  EXPECT_EQ(sqlite3_exec(pDb, strSql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(pDb);
  sqlite3_close(pDb);
}

// For SQLite this only names the file, and the same dir gives the same path on each call. For
// PostgreSQL each call makes another database.
std::string NewDatabase(Backend backend, const TempDir& dir, std::string& strWhyNot) {
  if (backend == Backend::Sqlite) return (dir.Path() / "reports.db").string();
  PgCluster* pCluster = SharedPgCluster(strWhyNot);
  return pCluster ? pCluster->NewDatabase() : std::string();
}

}  // namespace veltroy::stats::test
