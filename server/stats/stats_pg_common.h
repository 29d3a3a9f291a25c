// What the PostgreSQL store and the loops' PostgreSQL writers share: the
// handles, how an error is judged, how a connection is opened, and the one
// statement that stores a batch.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "stats_store.h"

namespace veltroy::stats::pg {

struct ConnCloser {
  void operator()(PGconn* p) const { PQfinish(p); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
struct ResultDeleter {
  void operator()(PGresult* p) const { PQclear(p); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The first line of a libpq message: the rest (the statement, a caret) is for a console, not a log line.
std::string Trimmed(const char* psz);
// Connection lost, server shutting down or starting, out of resources: worth another try later.
StoreResult Classify(PGconn* pConn, const PGresult* pRes);
bool IsOk(const PGresult* pRes);

// The connection parameters before the URI, which comes last so that its
// own connect_timeout, if any, wins (PQconnectdbParams with expand_dbname 1).
struct ConnectParams {
  explicit ConnectParams(const std::string& strUri);
  std::array<const char*, 4> keys;
  std::array<const char*, 4> values;
};
inline constexpr int kDefaultConnectTimeoutS = 5;

// The insert, prepared once per connection under this name.
inline constexpr const char* kInsertName = "veltroy_insert_reports";
inline constexpr int kInsertColumns = 12;
extern const char* const kInsertSql;

// One array literal per column of the insert. Every value is data in an
// array literal; none is ever SQL.
struct InsertParams {
  explicit InsertParams(const std::vector<StoredReport>& batch);
  InsertParams(const InsertParams&) = delete;  // values point into columns
  InsertParams& operator=(const InsertParams&) = delete;
  std::array<std::string, kInsertColumns> columns;
  std::array<const char*, kInsertColumns> values{};
};

}  // namespace veltroy::stats::pg
