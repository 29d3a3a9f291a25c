// The PostgreSQL writers on the HTTP loops share one queue: a loop with no
// connection of its own hands its reports to one that has, and answers them
// itself when the batch is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "stats/stats_dispatcher.h"
#include "support_db.h"
#include "support_stats.h"

namespace veltroy::stats::test {
namespace {

TEST(PostgresLoops, LoopsWithoutAConnectionHandTheirReportsOver) {
  std::string strWhyNot;
  PgCluster* pCluster = SharedPgCluster(strWhyNot);
  if (!pCluster) GTEST_SKIP() << strWhyNot;
  DispatcherOptions opts = PgDispatcherOptions(*pCluster);
  const std::string& strDb = opts.strDb;
  opts.nThreads = 4;
  opts.nWriters = 1;  // one connection, on the first loop: the other three hand over
  std::string strError;
  auto pDispatcher = CStatsDispatcher::Start(opts, strError);
  ASSERT_TRUE(pDispatcher) << strError;
  const uint16_t nPort = pDispatcher->Port();

  constexpr int kClients = 8, kEach = 25;
  std::atomic<int> nOk{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // A connection each: new connections land on every loop.
        int nStatus =
            RawRequest(nPort, "GET /dispatcher/?action=install&gid=13&pid=5356&exename=a.exe&step=1&channelid=48&ts=" +
                                  std::to_string(c * kEach + i) + " HTTP/1.1")
                .nStatus;
        if (nStatus == 200) ++nOk;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(nOk, kClients * kEach);
  pDispatcher->Stop();
  std::set<uint32_t> inDb;
  for (const Row& row : ReadRows(strDb)) inDb.insert(row.nTs);
  EXPECT_EQ(inDb.size(), static_cast<size_t>(kClients * kEach));
}

}  // namespace
}  // namespace veltroy::stats::test
