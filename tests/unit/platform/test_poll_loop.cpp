#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "support_loop_wait.h"

namespace veltroy {
namespace {

using testing::CFd;
using testing::RunRounds;
using testing::WaitFor;

struct Pipe {
  CFd r, w;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r.Reset(p[0]);
      w.Reset(p[1]);
    }
  }
  void Fill() const { EXPECT_EQ(write(w.Get(), "x", 1), 1); }
};

class PollLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<IEventLoop> m_loop = MakePollLoop();
};

TEST_F(PollLoopTest, TimersFireInDueOrderThenStartOrder) {
  std::string order;
  m_loop->StartTimer(30, false, [&] { order += 'c'; });
  m_loop->StartTimer(10, false, [&] { order += 'a'; });
  m_loop->StartTimer(20, false, [&] { order += 'b'; });
  // Equal due times keep the order they were started in.
  m_loop->StartTimer(0, false, [&] { order += '1'; });
  m_loop->StartTimer(0, false, [&] { order += '2'; });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return order.size() == 5; }));
  EXPECT_EQ(order, "12abc");
}

TEST_F(PollLoopTest, PeriodicTimerRepeatsUntilKilledFromItsCallback) {
  int ticks = 0;
  IEventLoop::TimerId id = 0;
  id = m_loop->StartTimer(2, true, [&] {
    if (++ticks == 3) m_loop->KillTimer(id);
  });
  bool later = false;
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return ticks == 3; }));
  // A one-shot timer well after the periodic one would have fired again.
  m_loop->StartTimer(20, false, [&] { later = true; });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return later; }));
  EXPECT_EQ(ticks, 3);
}

TEST_F(PollLoopTest, KilledTimersNeverRunAndUnknownIdsAreHarmless) {
  bool killedRan = false, killedByPeerRan = false, done = false;
  IEventLoop::TimerId killed = m_loop->StartTimer(1, false, [&] { killedRan = true; });
  m_loop->KillTimer(killed);
  m_loop->KillTimer(killed);
  m_loop->KillTimer(987654);
  // Two timers due in the same round: the first kills the second.
  IEventLoop::TimerId second = 0;
  m_loop->StartTimer(0, false, [&] { m_loop->KillTimer(second); });
  second = m_loop->StartTimer(0, false, [&] { killedByPeerRan = true; });
  m_loop->StartTimer(15, false, [&] { done = true; });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return done; }));
  EXPECT_FALSE(killedRan);
  EXPECT_FALSE(killedByPeerRan);
}

TEST_F(PollLoopTest, PostedCallsRunInOrderAfterTheCurrentHandler) {
  std::string order;
  m_loop->Post([&] {
    order += 'A';
    m_loop->Post([&] { order += 'C'; });
    order += 'a';  // the call posted above has not run yet
  });
  m_loop->Post([&] { order += 'B'; });
  Pipe p;
  p.Fill();
  m_loop->WatchFd(p.r.Get(), IEventLoop::kRead, [&](unsigned) {
    m_loop->UnwatchFd(p.r.Get());
    m_loop->Post([&] { order += 'E'; });
    order += 'D';
  });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return order.size() == 6; }));
  // Posted calls keep their order; the one posted by the watch handler runs
  // after that handler returned.
  std::string posted = order;
  std::erase_if(posted, [](char c) { return c == 'D' || c == 'E'; });
  EXPECT_EQ(posted, "AaBC");
  EXPECT_LT(order.find('D'), order.find('E'));
}

TEST_F(PollLoopTest, NestedRunUntilEndsWhenDone) {
  bool flag = false, nestedResult = false, afterNested = false;
  m_loop->Post([&] {
    m_loop->StartTimer(5, false, [&] { flag = true; });
    nestedResult = m_loop->RunUntil([&] { return flag; });
    afterNested = true;
  });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return afterNested; }));
  EXPECT_TRUE(nestedResult);
  EXPECT_FALSE(m_loop->QuitRequested());
}

TEST_F(PollLoopTest, QuitEndsNestedAndOuterLoopsAndTheFirstCodeWins) {
  bool nestedResult = true;
  m_loop->Post([&] {
    m_loop->StartTimer(5, false, [&] {
      m_loop->Quit(7);
      m_loop->Quit(8);
    });
    nestedResult = m_loop->RunUntil([] { return false; });
  });
  bool expired = false;
  IEventLoop::TimerId guard = m_loop->StartTimer(10000, false, [&] {
    expired = true;
    m_loop->Quit(99);
  });
  EXPECT_EQ(m_loop->Run(), 7);
  m_loop->KillTimer(guard);
  EXPECT_FALSE(expired);
  EXPECT_FALSE(nestedResult);
  EXPECT_TRUE(m_loop->QuitRequested());
  EXPECT_FALSE(m_loop->RunUntil([] { return false; }));
}

TEST_F(PollLoopTest, PostFromThreadWakesASleepingLoop) {
  std::mutex mu;
  std::condition_variable cv;
  bool loopRunning = false;
  bool arrived = false;
  std::thread worker;
  // Nothing else is due for ten seconds: only the wake-up can end the wait.
  m_loop->Post([&] {
    worker = std::thread([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return loopRunning; });
      lock.unlock();
      m_loop->PostFromThread([&] { arrived = true; });
    });
    std::lock_guard<std::mutex> lock(mu);
    loopRunning = true;
    cv.notify_one();
  });
  const uint64_t start = m_loop->NowMs();
  EXPECT_TRUE(WaitFor(
      *m_loop, [&] { return arrived; }, 10000));
  worker.join();
  EXPECT_LT(m_loop->NowMs() - start, 10000u);
}

TEST_F(PollLoopTest, ManyThreadsPostEverything) {
  constexpr int kThreads = 4, kEach = 200;
  int count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) m_loop->PostFromThread([&] { ++count; });
    });
  EXPECT_TRUE(WaitFor(*m_loop, [&] { return count == kThreads * kEach; }));
  for (auto& th : threads) th.join();
}

TEST_F(PollLoopTest, WatchesAreLevelTriggeredAndRemovableFromAnyHandler) {
  Pipe a, b;
  a.Fill();
  b.Fill();
  int callsA = 0, callsB = 0;
  // Whichever runs first removes the other within the same round; the removed
  // one must never be called, although its descriptor stays readable.
  m_loop->WatchFd(a.r.Get(), IEventLoop::kRead, [&](unsigned ev) {
    EXPECT_EQ(ev, IEventLoop::kRead);
    ++callsA;
    m_loop->UnwatchFd(b.r.Get());
  });
  m_loop->WatchFd(b.r.Get(), IEventLoop::kRead, [&](unsigned) {
    ++callsB;
    m_loop->UnwatchFd(a.r.Get());
  });
  RunRounds(*m_loop, 5);
  EXPECT_EQ(callsA + callsB, 5) << "level-triggered: the survivor fires every round";
  EXPECT_TRUE(callsA == 0 || callsB == 0);
}

TEST_F(PollLoopTest, HandlerMayRemoveOrReplaceItsOwnWatch) {
  Pipe p;
  p.Fill();
  std::vector<int> calls;
  m_loop->WatchFd(p.r.Get(), IEventLoop::kRead, [&](unsigned) {
    calls.push_back(1);
    // Replaced while running: the old handler object must survive its call.
    m_loop->WatchFd(p.r.Get(), IEventLoop::kRead, [&](unsigned) {
      calls.push_back(2);
      m_loop->UnwatchFd(p.r.Get());
    });
    calls.push_back(1);
  });
  RunRounds(*m_loop, 5);
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 2}));
}

TEST_F(PollLoopTest, ReusedDescriptorIsNotCalledWithTheOldRoundsResult) {
  Pipe a, b;
  a.Fill();
  b.Fill();
  int stale = 0, fresh = 0;
  int first = std::min(a.r.Get(), b.r.Get());
  int second = std::max(a.r.Get(), b.r.Get());
  Pipe& secondPipe = second == a.r.Get() ? a : b;
  CFd quietWriter;  // kept open: a pipe without writer would read as end of file
  m_loop->WatchFd(first, IEventLoop::kRead, [&](unsigned) {
    m_loop->UnwatchFd(first);
    // The later descriptor is closed and its number reused by a quiet pipe in
    // the same round; the new watch must not see the old readiness.
    m_loop->UnwatchFd(second);
    secondPipe.r.Reset();
    Pipe quiet;
    int fd = quiet.r.Release();
    quietWriter = std::move(quiet.w);
    EXPECT_EQ(fd, second);
    secondPipe.r.Reset(fd);
    m_loop->WatchFd(fd, IEventLoop::kRead, [&](unsigned) { ++fresh; });
  });
  m_loop->WatchFd(second, IEventLoop::kRead, [&](unsigned) { ++stale; });
  RunRounds(*m_loop, 4);
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(fresh, 0);
  m_loop->UnwatchFd(second);
}

TEST_F(PollLoopTest, WriteWatchReportsWritable) {
  Pipe p;
  unsigned seen = 0;
  m_loop->WatchFd(p.w.Get(), IEventLoop::kWrite, [&](unsigned ev) {
    seen = ev;
    m_loop->UnwatchFd(p.w.Get());
  });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return seen != 0; }));
  EXPECT_EQ(seen, IEventLoop::kWrite);
}

TEST_F(PollLoopTest, NowMsIsMonotonic) {
  uint64_t a = m_loop->NowMs();
  bool fired = false;
  m_loop->StartTimer(5, false, [&] { fired = true; });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return fired; }));
  EXPECT_GE(m_loop->NowMs(), a + 5);
}

}  // namespace
}  // namespace veltroy
