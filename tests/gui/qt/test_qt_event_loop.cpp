// The Qt event loop keeps the promises of IEventLoop: level-triggered
// watches whose mask changes take effect at once, timers, posted calls,
// nested runs and quit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frontend/qt/qt_event_loop.h"

namespace veltroy::qt {
namespace {

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd)); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void Write(const std::string& s) { ASSERT_EQ(ssize_t(s.size()), write(fd[1], s.data(), s.size())); }
};

// Ends a run after ms even if the test's condition never came true.
IEventLoop::TimerId Deadline(CQtEventLoop& loop, uint32_t ms = 5000) {
  return loop.StartTimer(ms, false, [&loop] { loop.Quit(99); });
}

TEST(QtEventLoop, ReadWatchIsLevelTriggeredUntilTheDataIsRead) {
  CQtEventLoop loop;
  SocketPair sp;
  sp.Write("abc");
  int nCalls = 0;
  std::string got;
  loop.WatchFd(sp.fd[0], IEventLoop::kRead, [&](unsigned events) {
    EXPECT_EQ(IEventLoop::kRead, events);
    // Read one byte per call: the watch must fire again while data remains.
    char c;
    if (read(sp.fd[0], &c, 1) == 1) got += c;
    if (++nCalls == 3) loop.Quit(0);
  });
  Deadline(loop);
  EXPECT_EQ(0, loop.Run());
  EXPECT_EQ("abc", got);
  loop.UnwatchFd(sp.fd[0]);
  EXPECT_EQ(0u, loop.WatchCount());
}

TEST(QtEventLoop, MaskChangesTakeEffectAtOnce) {
  CQtEventLoop loop;
  SocketPair sp;
  sp.Write("x");
  std::vector<unsigned> seen;
  // Both events are ready; the read handler switches to write only, the
  // write handler removes the watch. Nothing may arrive after that.
  std::function<void(unsigned)> handler = [&](unsigned events) {
    seen.push_back(events);
    if (events == IEventLoop::kRead) loop.WatchFd(sp.fd[0], IEventLoop::kWrite, handler);
    if (events == IEventLoop::kWrite) {
      loop.WatchFd(sp.fd[0], 0, nullptr);
      loop.Post([&] { loop.StartTimer(30, false, [&] { loop.Quit(0); }); });
    }
  };
  loop.WatchFd(sp.fd[0], IEventLoop::kRead, handler);
  Deadline(loop);
  EXPECT_EQ(0, loop.Run());
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(IEventLoop::kRead, seen[0]);
  EXPECT_EQ(IEventLoop::kWrite, seen[1]);
  EXPECT_EQ(2u, seen.size()) << "a removed watch was called again";
  EXPECT_EQ(0u, loop.WatchCount());
}

TEST(QtEventLoop, ReusedDescriptorReachesOnlyTheNewWatch) {
  CQtEventLoop loop;
  int nOld = 0, nNew = 0;
  auto pFirst = std::make_unique<SocketPair>();
  const int fd = pFirst->fd[0];
  loop.WatchFd(fd, IEventLoop::kRead, [&](unsigned) { ++nOld; });
  loop.UnwatchFd(fd);
  pFirst.reset();  // closes fd; the next pair gets the same number
  SocketPair second;
  ASSERT_EQ(fd, second.fd[0]);
  second.Write("y");
  loop.WatchFd(second.fd[0], IEventLoop::kRead, [&](unsigned) {
    char c;
    (void)!read(second.fd[0], &c, 1);
    ++nNew;
    loop.UnwatchFd(second.fd[0]);
    loop.Quit(0);
  });
  Deadline(loop);
  EXPECT_EQ(0, loop.Run());
  EXPECT_EQ(0, nOld);
  EXPECT_EQ(1, nNew);
}

TEST(QtEventLoop, HandlerMayReplaceItselfWhileRunning) {
  CQtEventLoop loop;
  SocketPair sp;
  sp.Write("ab");
  std::string log;
  loop.WatchFd(sp.fd[0], IEventLoop::kRead, [&](unsigned) {
    // The replaced function object must survive until this call returns.
    std::string captured = "first";
    loop.WatchFd(sp.fd[0], IEventLoop::kRead, [&](unsigned) {
      char c;
      (void)!read(sp.fd[0], &c, 1);
      log += "second;";
      if (log.size() >= 14) {
        loop.UnwatchFd(sp.fd[0]);
        loop.Quit(0);
      }
    });
    log += captured + ";";
  });
  Deadline(loop);
  EXPECT_EQ(0, loop.Run());
  EXPECT_EQ("first;second;", log.substr(0, 13));
}

TEST(QtEventLoop, TimersSingleShotPeriodicAndKilled) {
  CQtEventLoop loop;
  int nOnce = 0, nPeriodic = 0, nKilled = 0;
  loop.StartTimer(1, false, [&] { ++nOnce; });
  IEventLoop::TimerId killed = loop.StartTimer(1, true, [&] { ++nKilled; });
  loop.KillTimer(killed);
  loop.KillTimer(killed);  // harmless twice
  loop.KillTimer(123456);  // and unknown
  IEventLoop::TimerId periodic = 0;
  periodic = loop.StartTimer(1, true, [&] {
    if (++nPeriodic == 3) {
      loop.KillTimer(periodic);  // from inside its own callback
      loop.StartTimer(20, false, [&] { loop.Quit(0); });
    }
  });
  const IEventLoop::TimerId deadline = Deadline(loop);
  EXPECT_EQ(0, loop.Run());
  loop.KillTimer(deadline);
  EXPECT_EQ(1, nOnce);
  EXPECT_EQ(3, nPeriodic);
  EXPECT_EQ(0, nKilled);
  EXPECT_EQ(0u, loop.TimerCount());
}

TEST(QtEventLoop, PostsRunInOrderAfterTheCurrentHandler) {
  CQtEventLoop loop;
  std::string order;
  loop.Post([&] {
    loop.Post([&] { order += "c"; });
    order += "a";
  });
  loop.Post([&] { order += "b"; });
  std::atomic<bool> bPosted{false};
  std::thread worker([&] {
    loop.PostFromThread([&] {
      order += "t";
      loop.Post([&] { loop.Quit(0); });
    });
    bPosted = true;
  });
  Deadline(loop);
  EXPECT_EQ(0, loop.Run());
  worker.join();
  EXPECT_TRUE(bPosted);
  // a, b were queued first; c after a ran; the thread's call somewhere after b's queueing.
  EXPECT_EQ(0u, order.find("ab"));
  EXPECT_NE(std::string::npos, order.find('c'));
  EXPECT_NE(std::string::npos, order.find('t'));
}

TEST(QtEventLoop, RunUntilAndQuit) {
  CQtEventLoop loop;
  bool bDone = false;
  loop.StartTimer(1, false, [&] { bDone = true; });
  EXPECT_TRUE(loop.RunUntil([&] { return bDone; }));
  EXPECT_FALSE(loop.QuitRequested());

  // A quit inside a nested run ends it and the outer run; the first code wins.
  bool bNestedEnded = false;
  loop.Post([&] {
    loop.Post([&] {
      loop.Quit(7);
      loop.Quit(8);
    });
    bNestedEnded = !loop.RunUntil([] { return false; });
  });
  EXPECT_EQ(7, loop.Run());
  EXPECT_TRUE(bNestedEnded);
  EXPECT_TRUE(loop.QuitRequested());
  EXPECT_FALSE(loop.RunUntil([] { return false; }));
  EXPECT_EQ(7, loop.Run());
}

TEST(QtEventLoop, NowMsIsMonotonic) {
  CQtEventLoop loop;
  const uint64_t a = loop.NowMs();
  bool bFired = false;
  loop.StartTimer(15, false, [&] { bFired = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return bFired; }));
  EXPECT_GE(loop.NowMs(), a + 10);
}

}  // namespace
}  // namespace veltroy::qt
