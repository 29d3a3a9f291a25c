// The tests' side of the reports database: rows read back and SQL run
// directly, in a SQLite file or a PostgreSQL database alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support_pg.h"

namespace veltroy::stats::test {

enum class Backend { Sqlite, Postgres };
std::string BackendName(Backend backend);

struct Row {
  int64_t nReceivedMs;
  std::string strPeer;
  uint32_t nGid, nPid;
  std::string strExe;
  uint32_t nStep, nChannel, nTs;
  bool bTest;
  int64_t nError;  // -1 when NULL
};

// Every row of reports, in the order stored; the database is a file or a postgresql:// URI.
std::vector<Row> ReadRows(const std::string& strDb);
// Runs SQL (several statements allowed), failing the test on error.
void ExecSql(const std::string& strDb, const std::string& strSql);

// A fresh database of the backend: a file in dir, or a new database of the
// shared cluster. Empty, with strWhyNot, when PostgreSQL cannot run here.
std::string NewDatabase(Backend backend, const TempDir& dir, std::string& strWhyNot);

}  // namespace veltroy::stats::test
