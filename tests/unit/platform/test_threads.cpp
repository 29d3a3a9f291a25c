// The owner of the dedicated threads: its bound is held and given back as
// work returns, a detached thread may outlive its owner, and a component
// given an owner without threads still does its work (on the caller's
// thread).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/resolver.h"
#include "platform/threads.h"
#include "support/gate.h"
#include "support/loop_wait.h"

namespace veltroy {
namespace {

using veltroy::testing::CGate;
using veltroy::testing::WaitFor;

TEST(Threads, TheBoundIsHeldAndGivenBackAsWorkReturns) {
  CThreads threads(2);
  CGate gate;
  std::atomic<int> nRan{0};
  auto work = [&] {
    gate.Wait();
    ++nRan;
  };
  CThread a = threads.Start(work), b = threads.Start(work);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(threads.Running(), 2u);
  EXPECT_FALSE(threads.Start(work));  // the bound: the caller does it itself
  EXPECT_FALSE(threads.Detach(work));
  gate.Open();
  a.Join();
  b.Join();
  EXPECT_EQ(nRan.load(), 2);
  EXPECT_EQ(threads.Running(), 0u);
  CThread c = threads.Start([] {});
  EXPECT_TRUE(c);
}

TEST(Threads, ADetachedThreadMayOutliveItsOwner) {
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  auto pThreads = std::make_unique<CThreads>(1);
  CGate gate;
  bool bDone = false;
  ASSERT_TRUE(pThreads->Detach([&] {
    gate.Wait();
    loop->PostFromThread([&] { bDone = true; });
  }));
  pThreads.reset();
  gate.Open();
  EXPECT_TRUE(WaitFor(*loop, [&] { return bDone; }));
}

TEST(Threads, ANameLookupWithoutAThreadIsAnsweredThroughTheLoop) {
  CThreads none(0);
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  auto ticket = std::make_shared<CResolveTicket>(*loop);
  int nError = -1;
  size_t nAddresses = 0;
  ResolveHostAsync(
      ticket, "localhost", 80,
      [&](int err, std::vector<sockaddr_storage> addrs) {
        nError = err;
        nAddresses = addrs.size();
      },
      &none);
  EXPECT_EQ(nError, -1);  // never inside the call
  EXPECT_TRUE(WaitFor(*loop, [&] { return nError != -1; }));
  EXPECT_EQ(nError, 0);
  EXPECT_GE(nAddresses, 1u);
}

}  // namespace
}  // namespace veltroy
