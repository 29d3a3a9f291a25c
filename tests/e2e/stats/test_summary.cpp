// The funnel read from its summary tables gives what the rows themselves
// give, for every kind of time filter (whole hours, parts of hours at either
// end, a range inside one hour), and still after old reports were pruned.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "stats/stats_store.h"
#include "support_db.h"

namespace veltroy::stats::test {
namespace {

constexpr int64_t kHour = 3600000;
constexpr int64_t kBase = 490000 * kHour;  // some hour in 2025

std::vector<StoredReport> MakeReports(size_t n, uint32_t nSeed) {
  std::mt19937 rng(nSeed);
  std::vector<StoredReport> out;
  for (size_t i = 0; i < n; ++i) {
    StoredReport s;
    s.nReceivedMs = kBase + static_cast<int64_t>(rng() % (5 * kHour));
    s.strPeer = "127.0.0.1";
    s.report.nGroupId = 13 + 2 * (rng() % 2);
    s.report.nProductId = 5356 + rng() % 2;
    s.report.nChannelId = 48 + rng() % 2;
    s.report.strExeName = "setup_" + std::to_string(rng() % 15) + ".exe";
    s.bTestBuild = rng() % 5 == 0;
    s.report.nStep = rng() % 7;
    if (s.report.nStep == kFailedStep) s.report.nError = 1000 + rng() % 4;
    s.report.nTs = static_cast<uint32_t>(i);
    out.push_back(s);
  }
  return out;
}

bool Matches(const StoredReport& s, const FunnelFilter& f) {
  return (!f.fromMs || s.nReceivedMs >= *f.fromMs) && (!f.toMs || s.nReceivedMs < *f.toMs) &&
         (!f.nGroupId || s.report.nGroupId == *f.nGroupId) && (!f.nProductId || s.report.nProductId == *f.nProductId) &&
         (!f.nChannelId || s.report.nChannelId == *f.nChannelId);
}

// The funnel as the rows say it, in the store's order.
FunnelView Expected(const std::vector<StoredReport>& all, const FunnelFilter& f) {
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, bool>;
  std::map<Key, Funnel> funnels;
  std::map<Key, std::map<std::string, uint64_t>> names;
  std::map<Key, std::map<uint32_t, uint64_t>> failures;
  std::map<int64_t, uint64_t> perHour;
  for (const StoredReport& s : all) {
    if (!Matches(s, f)) continue;
    const InstallReport& r = s.report;
    const Key key{r.nGroupId, r.nProductId, r.nChannelId, s.bTestBuild};
    Funnel& fn = funnels[key];
    std::tie(fn.nGroupId, fn.nProductId, fn.nChannelId, fn.bTestBuild) = key;
    if (r.nStep <= kLastStep) ++fn.counts[r.nStep];
    if (r.nStep == kFailedStep) ++failures[key][r.nError];
    if (r.nStep == 2 && !s.bTestBuild) ++perHour[s.nReceivedMs / kHour];
    ++names[key][r.strExeName];
  }
  FunnelView view;
  for (auto& [key, fn] : funnels) {
    for (const auto& [nCode, n] : failures[key]) fn.failures.emplace_back(nCode, n);
    std::stable_sort(fn.failures.begin(), fn.failures.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, uint64_t>> top(names[key].begin(), names[key].end());
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    fn.nExeNamesTotal = top.size();
    if (top.size() > static_cast<size_t>(kTopExeNames)) top.resize(kTopExeNames);
    fn.exeNames = top;
    view.funnels.push_back(fn);
  }
  view.installsPerHour.assign(perHour.begin(), perHour.end());
  return view;
}

void ExpectSame(const FunnelView& got, const FunnelView& want) {
  ASSERT_EQ(got.funnels.size(), want.funnels.size());
  for (size_t i = 0; i < got.funnels.size(); ++i) {
    const Funnel &g = got.funnels[i], &w = want.funnels[i];
    SCOPED_TRACE(std::to_string(w.nGroupId) + "/" + std::to_string(w.nProductId) + "/" + std::to_string(w.nChannelId) +
                 (w.bTestBuild ? " test" : ""));
    EXPECT_EQ(std::tie(g.nGroupId, g.nProductId, g.nChannelId, g.bTestBuild),
              std::tie(w.nGroupId, w.nProductId, w.nChannelId, w.bTestBuild));
    EXPECT_EQ(g.counts, w.counts);
    EXPECT_EQ(g.failures, w.failures);
    EXPECT_EQ(g.exeNames, w.exeNames);
    EXPECT_EQ(g.nExeNamesTotal, w.nExeNamesTotal);
  }
  EXPECT_EQ(got.installsPerHour, want.installsPerHour);
}

TEST(FunnelSummary, MatchesTheRowsForEveryFilterAndAfterPruning) {
  for (Backend backend : {Backend::Sqlite, Backend::Postgres}) {
    SCOPED_TRACE(BackendName(backend));
    TempDir dir;
    std::string strWhyNot, strError;
    const std::string strDb = NewDatabase(backend, dir, strWhyNot);
    if (strDb.empty()) {
      std::printf("skipped %s: %s\n", BackendName(backend).c_str(), strWhyNot.c_str());
      continue;
    }
    auto pStore = OpenReportStore(strDb, strError);
    ASSERT_TRUE(pStore) << strError;
    std::vector<StoredReport> all = MakeReports(1500, 7);
    // In batches, as the writers store them.
    for (size_t i = 0; i < all.size(); i += 200) {
      std::vector<StoredReport> batch(all.begin() + static_cast<long>(i),
                                      all.begin() + static_cast<long>(std::min(all.size(), i + 200)));
      ASSERT_EQ(pStore->InsertBatch(batch, strError), StoreResult::Ok) << strError;
    }
    auto filters = [] {
      std::vector<std::pair<const char*, FunnelFilter>> v;
      auto add = [&](const char* psz, std::optional<int64_t> from, std::optional<int64_t> to) {
        FunnelFilter f;
        f.fromMs = from;
        f.toMs = to;
        v.emplace_back(psz, f);
      };
      add("no filter", {}, {});
      add("whole hours", kBase + kHour, kBase + 3 * kHour);
      add("parts of hours at both ends", kBase + kHour / 3, kBase + 3 * kHour + 1234);
      add("inside one hour", kBase + 2 * kHour + 10, kBase + 2 * kHour + kHour / 2);
      add("from only, mid-hour", kBase + 90 * 60000, {});
      add("to only, mid-hour", {}, kBase + 150 * 60000);
      add("empty range", kBase + kHour, kBase + kHour);
      FunnelFilter ids;
      ids.nGroupId = 13;
      ids.nChannelId = 49;
      v.emplace_back("ids", ids);
      FunnelFilter both = ids;
      both.fromMs = kBase + kHour / 2;
      v.emplace_back("ids and a time", both);
      return v;
    }();
    for (const auto& [pszName, f] : filters) {
      SCOPED_TRACE(pszName);
      FunnelView view;
      ASSERT_EQ(pStore->Query(f, view, strError), StoreResult::Ok) << strError;
      ExpectSame(view, Expected(all, f));
    }
    // Pruning the first two and a half hours: the summaries follow.
    const int64_t nCut = kBase + 2 * kHour + kHour / 2;
    uint64_t nRemoved = 0, nTotal = 0;
    do {
      ASSERT_EQ(pStore->Prune(nCut, 100, nRemoved, strError), StoreResult::Ok) << strError;
      nTotal += nRemoved;
    } while (nRemoved == 100);
    const size_t nOld = static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const StoredReport& s) { return s.nReceivedMs < nCut; }));
    EXPECT_EQ(nTotal, nOld);
    std::erase_if(all, [&](const StoredReport& s) { return s.nReceivedMs < nCut; });
    for (const auto& [pszName, f] : filters) {
      SCOPED_TRACE(std::string("pruned, ") + pszName);
      FunnelView view;
      ASSERT_EQ(pStore->Query(f, view, strError), StoreResult::Ok) << strError;
      ExpectSame(view, Expected(all, f));
    }
  }
}

}  // namespace
}  // namespace veltroy::stats::test
