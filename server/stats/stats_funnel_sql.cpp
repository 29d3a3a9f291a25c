#include "stats_funnel_sql.h"

#include <cstdlib>
#include <map>
#include <tuple>

namespace veltroy::stats {

namespace {

using FunnelKey = std::tuple<uint32_t, uint32_t, uint32_t, bool>;

int64_t ToInt(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }
uint32_t ToU32(const std::string& s) { return static_cast<uint32_t>(ToInt(s)); }
uint64_t ToCount(const std::string& s) { return static_cast<uint64_t>(ToInt(s)); }

// " AND ..." for every filter that is set, appending its parameters.
std::string Conditions(const FunnelFilter& f, std::vector<int64_t>& params) {
  std::string sql;
  auto add = [&](const char* pszCond, int64_t nValue) {
    params.push_back(nValue);
    sql += std::string(" AND ") + pszCond + " ?" + std::to_string(params.size());
  };
  if (f.fromMs) add("received_ms >=", *f.fromMs);
  if (f.toMs) add("received_ms <", *f.toMs);
  if (f.nGroupId) add("gid =", *f.nGroupId);
  if (f.nProductId) add("pid =", *f.nProductId);
  if (f.nChannelId) add("channelid =", *f.nChannelId);
  return sql;
}

}  // namespace

StoreResult QueryFunnelView(const SqlSelect& select, const FunnelFilter& filter, FunnelView& view,
                            std::string& strError) {
  view = FunnelView();
  std::vector<int64_t> params;
  const std::string strWhere = " WHERE 1=1" + Conditions(filter, params);
  std::vector<SqlRow> rows;
  std::map<FunnelKey, size_t> index;

  StoreResult r = select("SELECT gid, pid, channelid, test_build, step, COUNT(*) FROM reports" + strWhere +
                             " GROUP BY gid, pid, channelid, test_build, step"
                             " ORDER BY gid, pid, channelid, test_build, step",
                         params, rows, strError);
  if (r != StoreResult::Ok) return r;
  for (const SqlRow& row : rows) {
    if (row.size() != 6) continue;
    FunnelKey key{ToU32(row[0]), ToU32(row[1]), ToU32(row[2]), ToInt(row[3]) != 0};
    auto [it, bNew] = index.emplace(key, view.funnels.size());
    if (bNew) {
      Funnel f;
      std::tie(f.nGroupId, f.nProductId, f.nChannelId, f.bTestBuild) = key;
      view.funnels.push_back(std::move(f));
    }
    int64_t nStep = ToInt(row[4]);
    if (nStep >= 0 && nStep <= static_cast<int64_t>(kLastStep)) {
      view.funnels[it->second].counts[static_cast<size_t>(nStep)] = ToCount(row[5]);
    }
  }

  auto forEachFunnelRow = [&](const std::string& strSql, auto fn) {
    rows.clear();
    StoreResult res = select(strSql, params, rows, strError);
    if (res != StoreResult::Ok) return res;
    for (const SqlRow& row : rows) {
      if (row.size() < 6) continue;
      auto it = index.find(FunnelKey{ToU32(row[0]), ToU32(row[1]), ToU32(row[2]), ToInt(row[3]) != 0});
      if (it != index.end()) fn(view.funnels[it->second], row);
    }
    return StoreResult::Ok;
  };

  r = forEachFunnelRow(
      "SELECT gid, pid, channelid, test_build, exename, n, k FROM ("
      " SELECT gid, pid, channelid, test_build, exename, COUNT(*) AS n,"
      "  ROW_NUMBER() OVER (PARTITION BY gid, pid, channelid, test_build ORDER BY COUNT(*) DESC, exename) AS r,"
      "  COUNT(*) OVER (PARTITION BY gid, pid, channelid, test_build) AS k"
      " FROM reports" +
          strWhere + " GROUP BY gid, pid, channelid, test_build, exename) AS names WHERE r <= " +
          std::to_string(kTopExeNames) + " ORDER BY gid, pid, channelid, test_build, r",
      [](Funnel& f, const SqlRow& row) {
        if (row.size() != 7) return;
        f.exeNames.emplace_back(row[4], ToCount(row[5]));
        f.nExeNamesTotal = ToCount(row[6]);
      });
  if (r != StoreResult::Ok) return r;

  r = forEachFunnelRow("SELECT gid, pid, channelid, test_build, error_code, COUNT(*) FROM reports" + strWhere +
                           " AND step = " + std::to_string(kFailedStep) +
                           " GROUP BY gid, pid, channelid, test_build, error_code"
                           " ORDER BY gid, pid, channelid, test_build, COUNT(*) DESC, error_code",
                       [](Funnel& f, const SqlRow& row) { f.failures.emplace_back(ToU32(row[4]), ToCount(row[5])); });
  if (r != StoreResult::Ok) return r;

  r = forEachFunnelRow("SELECT gid, pid, channelid, test_build, COALESCE(failure_kind, ''), COUNT(*) FROM reports" +
                           strWhere + " AND step = " + std::to_string(kFailedStep) +
                           " GROUP BY gid, pid, channelid, test_build, COALESCE(failure_kind, '')"
                           " ORDER BY gid, pid, channelid, test_build, COUNT(*) DESC, 5",
                       [](Funnel& f, const SqlRow& row) { f.failureKinds.emplace_back(row[4], ToCount(row[5])); });
  if (r != StoreResult::Ok) return r;

  rows.clear();
  r = select("SELECT received_ms / 3600000, COUNT(*) FROM reports" + strWhere +
                 " AND step = 2 AND test_build = 0 GROUP BY received_ms / 3600000 ORDER BY 1",
             params, rows, strError);
  if (r != StoreResult::Ok) return r;
  for (const SqlRow& row : rows) {
    if (row.size() == 2) view.installsPerHour.emplace_back(ToInt(row[0]), ToCount(row[1]));
  }
  return StoreResult::Ok;
}

}  // namespace veltroy::stats
