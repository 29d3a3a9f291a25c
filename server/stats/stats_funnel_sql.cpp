#include "stats_funnel_sql.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

namespace veltroy::stats {

namespace {

using FunnelKey = std::tuple<uint32_t, uint32_t, uint32_t, bool>;

// Text that does not start with a number gives 0.
int64_t ToInt(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }
uint32_t ToU32(const std::string& s) { return static_cast<uint32_t>(ToInt(s)); }
uint64_t ToCount(const std::string& s) { return static_cast<uint64_t>(ToInt(s)); }

constexpr int64_t kHourMs = 3600000;

// " AND ..." for the filters on ids, appending their parameters.
std::string IdConditions(const FunnelFilter& f, std::vector<int64_t>& params) {
  std::string sql;
  auto add = [&](const char* pszCond, int64_t nValue) {
    params.push_back(nValue);
    sql += std::string(" AND ") + pszCond + " ?" + std::to_string(params.size());
  };
  if (f.nGroupId) add("gid =", *f.nGroupId);
  if (f.nProductId) add("pid =", *f.nProductId);
  if (f.nChannelId) add("channelid =", *f.nChannelId);
  return sql;
}

std::string Param(std::vector<int64_t>& params, int64_t n) {
  params.push_back(n);
  return "?" + std::to_string(params.size());
}

// Where the figures of a time range come from: the whole hours inside it
// from the summary (hours [lo, hi), either end open), the parts of an hour
// at its ends from the rows themselves.
struct TimeSplit {
  bool bSummary = true;
  std::optional<int64_t> lo, hi;
  std::vector<std::pair<int64_t, int64_t>> raw;  // [from, to) in ms
};

TimeSplit SplitTime(const FunnelFilter& f) {
  TimeSplit t;
  if (f.fromMs && f.toMs && *f.fromMs >= *f.toMs) {
    t.bSummary = false;
    return t;
  }
  auto floorDiv = [](int64_t a) { return a >= 0 ? a / kHourMs : -((-a + kHourMs - 1) / kHourMs); };
  if (f.fromMs) t.lo = floorDiv(*f.fromMs + kHourMs - 1);
  if (f.toMs) t.hi = floorDiv(*f.toMs);
  if (t.lo && t.hi && *t.lo > *t.hi) {  // both ends inside one hour
    t.bSummary = false;
    t.raw.emplace_back(*f.fromMs, *f.toMs);
    return t;
  }
  if (f.fromMs && *f.fromMs != *t.lo * kHourMs) t.raw.emplace_back(*f.fromMs, *t.lo * kHourMs);
  if (f.toMs && *f.toMs != *t.hi * kHourMs) t.raw.emplace_back(*t.hi * kHourMs, *f.toMs);
  return t;
}

struct Totals {
  std::array<uint64_t, kLastStep + 1> counts{};
  std::map<uint32_t, uint64_t> failures;
};

}  // namespace

StoreResult QueryFunnelView(const SqlSelect& select, const FunnelFilter& filter, FunnelView& view,
                            std::string& strError) {
  view = FunnelView();
  const TimeSplit split = SplitTime(filter);
  std::map<FunnelKey, Totals> totals;
  std::map<int64_t, uint64_t> perHour;
  std::vector<SqlRow> rows;

  // Rows: gid, pid, channelid, test_build, step, error_code (-1: none), hour, count.
  auto fold = [&](const std::string& strSql, std::vector<int64_t>& params) {
    rows.clear();
    StoreResult r = select(strSql, params, rows, strError);
    if (r != StoreResult::Ok) return r;
    for (const SqlRow& row : rows) {
      if (row.size() != 8) continue;
      FunnelKey key{ToU32(row[0]), ToU32(row[1]), ToU32(row[2]), ToInt(row[3]) != 0};
      const int64_t nStep = ToInt(row[4]), nHour = ToInt(row[6]);
      const uint64_t n = ToCount(row[7]);
      Totals& t = totals[key];
      if (nStep >= 0 && nStep <= static_cast<int64_t>(kLastStep)) t.counts[static_cast<size_t>(nStep)] += n;
      if (nStep == kFailedStep) t.failures[ToU32(row[5])] += n;
      if (nStep == 2 && !std::get<3>(key)) perHour[nHour] += n;
    }
    return StoreResult::Ok;
  };

  const bool bAllTime = !filter.fromMs && !filter.toMs;
  if (bAllTime) {
    // Every report: the totals per funnel (their hour column is not used),
    // and the installs per hour from their own summary.
    std::vector<int64_t> params;
    const std::string strIds = IdConditions(filter, params);
    StoreResult r = fold(
        "SELECT gid, pid, channelid, test_build, step, error_code, 0, n FROM funnel_totals WHERE 1=1" + strIds, params);
    if (r != StoreResult::Ok) return r;
    perHour.clear();
    rows.clear();
    r = select("SELECT hour, SUM(n) FROM funnel_installs WHERE 1=1" + strIds + " GROUP BY hour ORDER BY hour", params,
               rows, strError);
    if (r != StoreResult::Ok) return r;
    for (const SqlRow& row : rows)
      if (row.size() == 2) perHour[ToInt(row[0])] += ToCount(row[1]);
  } else if (split.bSummary) {
    std::vector<int64_t> params;
    std::string strWhere = " WHERE 1=1" + IdConditions(filter, params);
    if (split.lo) strWhere += " AND hour >= " + Param(params, *split.lo);
    if (split.hi) strWhere += " AND hour < " + Param(params, *split.hi);
    StoreResult r =
        fold("SELECT gid, pid, channelid, test_build, step, error_code, hour, n FROM funnel_hours" + strWhere, params);
    if (r != StoreResult::Ok) return r;
  }
  for (const auto& [nFrom, nTo] : split.raw) {
    std::vector<int64_t> params;
    std::string strWhere = " WHERE 1=1" + IdConditions(filter, params);
    strWhere += " AND received_ms >= " + Param(params, nFrom) + " AND received_ms < " + Param(params, nTo);
    StoreResult r = fold(
        "SELECT gid, pid, channelid, test_build, step, COALESCE(error_code, -1), received_ms / 3600000, COUNT(*)"
        " FROM reports" +
            strWhere +
            " GROUP BY gid, pid, channelid, test_build, step, COALESCE(error_code, -1), received_ms / 3600000",
        params);
    if (r != StoreResult::Ok) return r;
  }

  std::map<FunnelKey, size_t> index;
  for (auto& [key, t] : totals) {
    Funnel f;
    std::tie(f.nGroupId, f.nProductId, f.nChannelId, f.bTestBuild) = key;
    f.counts = t.counts;
    for (const auto& [nCode, n] : t.failures) f.failures.emplace_back(nCode, n);
    std::stable_sort(f.failures.begin(), f.failures.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    index.emplace(key, view.funnels.size());
    view.funnels.push_back(std::move(f));
  }
  for (const auto& [nHour, n] : perHour)
    if (n) view.installsPerHour.emplace_back(nHour, n);

  // The failures by kind: from their summary without a time filter, from
  // the failure rows (step 6) of the range with one.
  {
    std::vector<int64_t> params;
    std::string strSql;
    if (bAllTime) {
      strSql = "SELECT gid, pid, channelid, test_build, kind, n FROM funnel_kinds WHERE 1=1" +
               IdConditions(filter, params) + " ORDER BY gid, pid, channelid, test_build, n DESC, kind";
    } else {
      std::string strWhere = " WHERE step = " + std::to_string(kFailedStep) + IdConditions(filter, params);
      if (filter.fromMs) strWhere += " AND received_ms >= " + Param(params, *filter.fromMs);
      if (filter.toMs) strWhere += " AND received_ms < " + Param(params, *filter.toMs);
      strSql = "SELECT gid, pid, channelid, test_build, COALESCE(failure_kind, ''), COUNT(*) FROM reports" + strWhere +
               " GROUP BY gid, pid, channelid, test_build, COALESCE(failure_kind, '')"
               " ORDER BY gid, pid, channelid, test_build, COUNT(*) DESC, 5";
    }
    rows.clear();
    StoreResult r = select(strSql, params, rows, strError);
    if (r != StoreResult::Ok) return r;
    for (const SqlRow& row : rows) {
      if (row.size() != 6) continue;
      auto it = index.find(FunnelKey{ToU32(row[0]), ToU32(row[1]), ToU32(row[2]), ToInt(row[3]) != 0});
      if (it != index.end()) view.funnels[it->second].failureKinds.emplace_back(row[4], ToCount(row[5]));
    }
  }

  // The installer file names: from their summary without a time filter,
  // from the rows of the range with one.
  if (bAllTime) {
    for (Funnel& f : view.funnels) {
      std::vector<int64_t> params = {f.nGroupId, f.nProductId, f.nChannelId, f.bTestBuild ? 1 : 0};
      const std::string strKey = " WHERE gid = ?1 AND pid = ?2 AND channelid = ?3 AND test_build = ?4";
      rows.clear();
      StoreResult r = select("SELECT exename, n FROM funnel_names" + strKey + " ORDER BY n DESC, exename LIMIT " +
                                 std::to_string(kTopExeNames),
                             params, rows, strError);
      if (r != StoreResult::Ok) return r;
      for (const SqlRow& row : rows)
        if (row.size() == 2) f.exeNames.emplace_back(row[0], ToCount(row[1]));
      rows.clear();
      r = select("SELECT names FROM funnel_name_counts" + strKey, params, rows, strError);
      if (r != StoreResult::Ok) return r;
      if (!rows.empty() && rows[0].size() == 1) f.nExeNamesTotal = ToCount(rows[0][0]);
    }
    return StoreResult::Ok;
  }
  std::vector<int64_t> params;
  std::string strWhere = " WHERE 1=1" + IdConditions(filter, params);
  if (filter.fromMs) strWhere += " AND received_ms >= " + Param(params, *filter.fromMs);
  if (filter.toMs) strWhere += " AND received_ms < " + Param(params, *filter.toMs);
  rows.clear();
  StoreResult r = select(
      "SELECT gid, pid, channelid, test_build, exename, n, k FROM ("
      " SELECT gid, pid, channelid, test_build, exename, COUNT(*) AS n,"
      "  ROW_NUMBER() OVER (PARTITION BY gid, pid, channelid, test_build ORDER BY COUNT(*) DESC, exename) AS r,"
      "  COUNT(*) OVER (PARTITION BY gid, pid, channelid, test_build) AS k"
      " FROM reports" +
          strWhere + " GROUP BY gid, pid, channelid, test_build, exename) AS names WHERE r <= " +
          std::to_string(kTopExeNames) + " ORDER BY gid, pid, channelid, test_build, r",
      params, rows, strError);
  if (r != StoreResult::Ok) return r;
  for (const SqlRow& row : rows) {
    if (row.size() != 7) continue;
    auto it = index.find(FunnelKey{ToU32(row[0]), ToU32(row[1]), ToU32(row[2]), ToInt(row[3]) != 0});
    if (it == index.end()) continue;
    Funnel& f = view.funnels[it->second];
    f.exeNames.emplace_back(row[4], ToCount(row[5]));
    f.nExeNamesTotal = ToCount(row[6]);
  }
  return StoreResult::Ok;
}

}  // namespace veltroy::stats
