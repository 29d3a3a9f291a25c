// Work off the loop thread: the loop keeps running while it does, the
// continuation follows on the loop, and an end (destruction or Cancel)
// waits for the work and runs nothing of it afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "install/loop_worker.h"
#include "support/gate.h"
#include "support/loop_wait.h"

namespace veltroy {
namespace {

using veltroy::testing::CGate;
using veltroy::testing::RunRounds;
using veltroy::testing::WaitFor;

TEST(LoopWorker, TheLoopRunsWhileTheWorkDoesAndDoneFollowsOnTheLoop) {
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  CLoopWorker worker(*loop);
  CGate gate;
  std::atomic<bool> bOpened{false}, bReturned{false};
  std::atomic<std::thread::id> workThread{};
  bool bDone = false, bReturnedAtDone = false;
  std::thread::id doneThread;
  worker.Start(
      [&] {
        workThread = std::this_thread::get_id();
        bOpened = gate.Wait();
        bReturned = true;
      },
      [&] {
        bDone = true;
        bReturnedAtDone = bReturned;
        doneThread = std::this_thread::get_id();
      });
  EXPECT_TRUE(worker.Busy());
  // The gate is shut: a posted call runs all the same.
  bool bPosted = false;
  loop->Post([&] { bPosted = true; });
  EXPECT_TRUE(WaitFor(*loop, [&] { return bPosted; }));
  EXPECT_FALSE(bDone);
  gate.Open();
  ASSERT_TRUE(WaitFor(*loop, [&] { return bDone; }));
  EXPECT_TRUE(bOpened) << "the work held the loop thread";
  EXPECT_TRUE(bReturnedAtDone);
  EXPECT_NE(workThread.load(), std::this_thread::get_id());
  EXPECT_EQ(doneThread, std::this_thread::get_id());
  EXPECT_FALSE(worker.Busy());
}

TEST(LoopWorker, AnEndWhileTheWorkRunsWaitsForItAndRunsNothingAfter) {
  for (const bool bDestroy : {true, false}) {
    SCOPED_TRACE(bDestroy ? "destroyed" : "cancelled");
    std::unique_ptr<IEventLoop> loop = MakePollLoop();
    auto pWorker = std::make_unique<CLoopWorker>(*loop);
    CGate gate;
    std::atomic<bool> bReturned{false};
    bool bDone = false;
    pWorker->Start(
        [&] {
          gate.Wait();
          bReturned = true;
        },
        [&] { bDone = true; });
    std::thread opener([&] { gate.Open(); });
    if (bDestroy)
      pWorker.reset();
    else
      pWorker->Cancel();
    EXPECT_TRUE(bReturned) << "the end did not wait for the work";
    opener.join();
    if (bDestroy) {
      RunRounds(*loop, 3);
      EXPECT_FALSE(bDone);
      continue;
    }
    // The cancelled work's report is still queued: it ends neither that
    // work nor the next one.
    EXPECT_FALSE(pWorker->Busy());
    CGate next;
    bool bNextDone = false;
    pWorker->Start([&] { next.Wait(); }, [&] { bNextDone = true; });
    RunRounds(*loop, 3);
    EXPECT_TRUE(pWorker->Busy());
    EXPECT_FALSE(bNextDone);
    next.Open();
    EXPECT_TRUE(WaitFor(*loop, [&] { return bNextDone; }));
    EXPECT_FALSE(bDone);
  }
}

TEST(LoopWorker, GivenNoThreadTheWorkRunsHereAndDoneStillFollowsOnTheLoop) {
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  CThreads none(0);
  CLoopWorker worker(*loop, &none);
  std::thread::id workThread;
  bool bDone = false;
  worker.Start([&] { workThread = std::this_thread::get_id(); }, [&] { bDone = true; });
  EXPECT_EQ(workThread, std::this_thread::get_id());
  EXPECT_FALSE(bDone);  // never inside Start
  EXPECT_TRUE(WaitFor(*loop, [&] { return bDone; }));
  EXPECT_FALSE(worker.Busy());
}

}  // namespace
}  // namespace veltroy
