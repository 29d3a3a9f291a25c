// PostgreSQL stopped and started under load: reports answer 503 while it is
// away, the dispatcher reconnects by itself, and every report answered 200 is
// in the database afterwards.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "stats/stats_dispatcher.h"
#include "support_db.h"
#include "support_stats.h"

namespace veltroy::stats::test {
namespace {

// Waits (bounded) until pred holds, yielding between looks.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  // The steady clock keeps the deadline right when the wall clock is changed. The loop tests pred
  // before the time, so pred is looked at least once even with a deadline of zero.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(PostgresOutage, ReportsAnswered200SurviveARestart) {
  std::string strWhyNot;
  PgCluster* pCluster = SharedPgCluster(strWhyNot);
  if (!pCluster) GTEST_SKIP() << strWhyNot;
  DispatcherOptions opts = PgDispatcherOptions(*pCluster);
  const std::string& strDb = opts.strDb;
  std::string strError;
  auto pDispatcher = CStatsDispatcher::Start(opts, strError);
  ASSERT_TRUE(pDispatcher) << strError;
  const uint16_t nPort = pDispatcher->Port();

  std::atomic<bool> bStop{false};
  std::atomic<uint32_t> nNext{0};
  std::atomic<int> n200{0}, n503{0}, nOther{0};
  std::mutex mutex;
  std::set<uint32_t> stored;  // ts of every report answered 200
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      while (!bStop) {
        uint32_t nTs = nNext++;
        HttpReply reply = RawRequest(nPort,
                                     "GET /dispatcher/?action=install&gid=13&pid=5356&exename=a.exe&step=1"
                                     "&channelid=48&ts=" +
                                         std::to_string(nTs) + " HTTP/1.1");
        if (reply.nStatus == 200) {
          std::lock_guard lock(mutex);
          stored.insert(nTs);
          ++n200;
        } else if (reply.nStatus == 503) {
          ++n503;
        } else {
          ++nOther;
        }
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return n200 >= 50; }));
  ASSERT_TRUE(pCluster->Stop());
  EXPECT_TRUE(Eventually([&] { return n503 >= 10; }));
  ASSERT_TRUE(pCluster->Restart());
  const int nBefore = n200;
  EXPECT_TRUE(Eventually([&] { return n200 >= nBefore + 50; })) << "storing did not resume";
  bStop = true;
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(nOther, 0);
  std::set<uint32_t> inDb;
  for (const Row& row : ReadRows(strDb)) inDb.insert(row.nTs);
  for (uint32_t nTs : stored) EXPECT_TRUE(inDb.count(nTs)) << "report " << nTs << " was answered 200 but is lost";
  EXPECT_LE(inDb.size(), static_cast<size_t>(nNext.load()));
}

// A batch in flight when its connection is cut (the server ends the backend
// while the insert waits for a lock): answered 503, not stored, and the next
// report is stored over a new connection.
TEST(PostgresOutage, ABatchWhoseConnectionIsCutIsAnswered503AndNotStored) {
  std::string strWhyNot;
  PgCluster* pCluster = SharedPgCluster(strWhyNot);
  if (!pCluster) GTEST_SKIP() << strWhyNot;
  DispatcherOptions opts = PgDispatcherOptions(*pCluster);
  const std::string& strDb = opts.strDb;
  opts.nThreads = 2;
  std::string strError;
  auto pDispatcher = CStatsDispatcher::Start(opts, strError);
  ASSERT_TRUE(pDispatcher) << strError;
  const uint16_t nPort = pDispatcher->Port();
  auto report = [&](int nTs) {
    return RawRequest(nPort, "GET /dispatcher/?action=install&gid=13&pid=5356&exename=a.exe&step=1&channelid=48&ts=" +
                                 std::to_string(nTs) + " HTTP/1.1")
        .nStatus;
  };
  ASSERT_EQ(report(1), 200);

  struct ConnCloser {
    void operator()(PGconn* p) const { PQfinish(p); }
  };
  std::unique_ptr<PGconn, ConnCloser> pHolder(PQconnectdb(strDb.c_str()));
  ASSERT_EQ(PQstatus(pHolder.get()), CONNECTION_OK);
  PQclear(PQexec(pHolder.get(), "BEGIN"));
  PGresult* pLock = PQexec(pHolder.get(), "LOCK TABLE reports IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(pLock), PGRES_COMMAND_OK);
  PQclear(pLock);

  std::atomic<int> nCut{-1};
  std::thread client([&] { nCut = report(2); });
  const std::string kWaiting =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'veltroy-stats' AND wait_event_type = 'Lock'";
  EXPECT_TRUE(Eventually([&] { return PgCluster::Sql(strDb, kWaiting) == "1"; })) << "the insert never waited";
  PgCluster::Sql(strDb,
                 "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                 " WHERE application_name = 'veltroy-stats'");
  client.join();
  EXPECT_EQ(nCut, 503);
  PQclear(PQexec(pHolder.get(), "ROLLBACK"));
  pHolder.reset();

  // Every connection of the dispatcher was cut: it makes new ones by itself.
  int nStatus = 0;
  int nTs = 3;
  EXPECT_TRUE(Eventually([&] {
    nStatus = report(nTs);
    EXPECT_TRUE(nStatus == 200 || nStatus == 503) << nStatus;
    return nStatus == 200;
  })) << "storing did not resume";
  std::set<uint32_t> inDb;
  for (const Row& row : ReadRows(strDb)) inDb.insert(row.nTs);
  EXPECT_EQ(inDb, (std::set<uint32_t>{1, 3}));
}

}  // namespace
}  // namespace veltroy::stats::test
