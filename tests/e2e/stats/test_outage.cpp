// PostgreSQL stopped and started under load: reports answer 503 while it is
// away, the dispatcher reconnects by itself, and every report answered 200 is
// in the database afterwards.
#include <gtest/gtest.h>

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
  std::string strDb = pCluster->NewDatabase();
  DispatcherOptions opts;
  opts.strListen = "127.0.0.1:0";
  opts.strDb = strDb;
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
        // The atomic increment gives each request its own ts across the four threads, so a report
        // can later be found in the database by ts alone.
        uint32_t nTs = nNext++;
        HttpReply reply = RawRequest(nPort,
                                     "GET /dispatcher/?action=install&gid=13&pid=5356&exename=a.exe&step=1"
                                     "&channelid=48&ts=" +
                                         std::to_string(nTs) + " HTTP/1.1");
        if (reply.nStatus == 200) {
          // The set is shared by the client threads and needs the lock; the counters are atomic so
          // that the main thread can poll them without it.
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
  // Fifty stored reports before the stop make sure that there is data which the restart could
  // lose.
  ASSERT_TRUE(Eventually([&] { return n200 >= 50; }));
  ASSERT_TRUE(pCluster->Stop());
  EXPECT_TRUE(Eventually([&] { return n503 >= 10; }));
  ASSERT_TRUE(pCluster->Restart());
  // Counting from the value after the restart keeps earlier successes from passing the check: with
  // 80 here, the wait ends at 130.
  const int nBefore = n200;
  EXPECT_TRUE(Eventually([&] { return n200 >= nBefore + 50; })) << "storing did not resume";
  bStop = true;
  // After the join no thread touches stored, so it is read below without the lock.
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(nOther, 0);
  std::set<uint32_t> inDb;
  for (const Row& row : ReadRows(strDb)) inDb.insert(row.nTs);
  // Only this direction is checked: a row whose client was not answered 200 is no failure, as a
  // commit can succeed while its answer is lost.
  for (uint32_t nTs : stored) EXPECT_TRUE(inDb.count(nTs)) << "report " << nTs << " was answered 200 but is lost";
  // nNext started at 0 and so equals the number of ts values handed out, which the distinct ones
  // in the database cannot exceed.
  EXPECT_LE(inDb.size(), static_cast<size_t>(nNext.load()));
}

}  // namespace
}  // namespace veltroy::stats::test
