/*
 * Builds the single INSERT that stores a batch of reports, and judges what libpq answers.
 * InsertParams turns the batch sideways, from one record per report into one PostgreSQL array
 * literal per column, and these go out as the parameters of kInsertSql. Classify separates errors
 * worth a later try from lasting ones, and ConnectParams puts defaults in front of the URI. Both
 * parameter objects hand libpq bare pointers, so the text behind them must live until the call
 * that takes them returns.
 */
#include "stats_pg_common.h"

namespace veltroy::stats::pg {

// unnest walks the arrays in step, so $1 to $12 must keep the order of InsertParams::columns[0] to
// [11]. A row whose report_id is already stored is skipped, and the statement still succeeds.
const char* const kInsertSql =
    "INSERT INTO reports(received_ms, peer, gid, pid, exename, step, channelid, ts, test_build, error_code,"
    " report_id, failure_kind)"
    " SELECT * FROM unnest($1::bigint[], $2::text[], $3::bigint[], $4::bigint[], $5::bytea[], $6::smallint[],"
    " $7::bigint[], $8::bigint[], $9::smallint[], $10::bigint[], $11::text[], $12::text[])"
    " ON CONFLICT (report_id) DO NOTHING";

std::string Trimmed(const char* psz) {
  std::string s = psz ? psz : "";
  // Without a newline, find gives npos and substr keeps the whole text.
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

StoreResult Classify(PGconn* pConn, const PGresult* pRes) {
  // The connection is looked at first: an error that also cost the connection is Unavailable
  // whatever its SQLSTATE.
  if (PQstatus(pConn) != CONNECTION_OK) return StoreResult::Unavailable;
  const char* pszState = pRes ? PQresultErrorField(pRes, PG_DIAG_SQLSTATE) : nullptr;
  if (!pszState) return StoreResult::Unavailable;  // no answer at all
  std::string strState = pszState;
  // Matched by class prefix: 53300 (too many connections) is Unavailable, while 23502 (a null in a
  // NOT NULL column) is Failed. 40001 and 40P01 are a serialization failure and a deadlock, which
  // a new try can get past.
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

// Keys and values pair up by index, and nullptr ends them. values[2] points into strUri, so the
// caller's string must outlive the use of this object.
ConnectParams::ConnectParams(const std::string& strUri)
    : keys{"connect_timeout", "application_name", "dbname", nullptr},
      values{"5", "veltroy-stats", strUri.c_str(), nullptr} {
  static_assert(kDefaultConnectTimeoutS == 5);
}

namespace {

// A text element of an array literal: quoted, with the quote and the backslash escaped.
void AppendArrayText(std::string& out, const std::string& strValue) {
  // Size 1 is just the opening brace, so the first element gets no comma.
  if (out.size() > 1) out += ',';
  out += '"';
  for (char ch : strValue) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
}

}  // namespace

InsertParams::InsertParams(const std::vector<StoredReport>& batch) {
  for (std::string& c : columns) {
    c.reserve(batch.size() * 12 + 2);
    c.push_back('{');
  }
  columns[4].reserve(batch.size() * 40 + 2);
  auto number = [](std::string& c, uint64_t n) {
    if (c.size() > 1) c += ',';
    c += std::to_string(n);
  };
  static const char kHex[] = "0123456789abcdef";
  for (const StoredReport& s : batch) {
    const InstallReport& r = s.report;
    number(columns[0], static_cast<uint64_t>(s.nReceivedMs));
    AppendArrayText(columns[1], s.strPeer);
    number(columns[2], r.nGroupId);
    number(columns[3], r.nProductId);
    // The name as bytea hex input ("\x..."), quoted: the array parser takes one backslash away.
    std::string& e = columns[4];
    if (e.size() > 1) e += ',';
    // The name "a1" is written as "\\x6131" and reaches bytea as \x6131. Hex carries bytes that
    // are not valid UTF-8 too.
    e += "\"\\\\x";
    for (unsigned char ch : r.strExeName) {
      e += kHex[ch >> 4];
      e += kHex[ch & 15];
    }
    e += '"';
    number(columns[5], r.nStep);
    number(columns[6], r.nChannelId);
    number(columns[7], r.nTs);
    number(columns[8], s.bTestBuild ? 1 : 0);
    if (r.nStep == kFailedStep) {
      number(columns[9], r.nError);
    } else {
      // Unquoted NULL is a null element; quoted, it would be text. Leaving the element out would
      // shift this column's later rows against the others.
      columns[9] += columns[9].size() > 1 ? ",NULL" : "NULL";
    }
    // Hex digits and lower-case words: no quoting needed, but quoted all the same.
    for (const auto& [nColumn, strValue] : {std::pair<size_t, const std::string&>{10, r.strReportId},
                                            std::pair<size_t, const std::string&>{11, r.strFailureKind}}) {
      if (strValue.empty()) {
        columns[nColumn] += columns[nColumn].size() > 1 ? ",NULL" : "NULL";
      } else {
        AppendArrayText(columns[nColumn], strValue);
      }
    }
  }
  // Pointers are taken only once the columns are complete, because appending can move a string's
  // buffer.
  for (size_t i = 0; i < kInsertColumns; ++i) {
    columns[i] += '}';
    values[i] = columns[i].c_str();
  }
}

}  // namespace veltroy::stats::pg
