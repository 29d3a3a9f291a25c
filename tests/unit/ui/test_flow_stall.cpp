// A server that goes silent on the install, as a scripted peer on the far
// end of the socket pair: the stall check (the dialog's timer, a fake tick)
// ends the install with the network error 10060 once nothing of a reply to
// an outstanding request has come for the stall time, however many other
// bytes trickle in.
#include <sys/ioctl.h>

#include <functional>

#include "flow_support.h"
#include "support/loop_wait.h"

namespace veltroy::flowtest {

namespace {

constexpr uint32_t kStallMs = 10000;
constexpr uint32_t kListId = 65537;

Bytes FrameOf(uint32_t nId, uint16_t nCount, uint16_t nIndex, const Bytes& body) {
  Bytes f(10 + body.size(), 0);
  wire::PutU32(f.data(), nId);
  wire::PutU16(f.data() + 4, nCount);
  wire::PutU16(f.data() + 6, nIndex);
  wire::PutU16(f.data() + 8, static_cast<uint16_t>(10 + body.size()));
  if (!body.empty()) std::memcpy(f.data() + 10, body.data(), body.size());
  return f;
}

// Frame i of a 100-frame reply to the list request (never completed here).
Bytes ListReplyFrame(uint16_t nIndex) {
  Bytes body(64, 0);
  if (nIndex == 0) wire::PutU32(body.data() + wire::kMsgKindOff, wire::kInstallerKind);
  return FrameOf(kListId, 100, nIndex, body);
}

}  // namespace

class StallTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    DlgAccess::Reception(*m_pDlg).SetStallMs(kStallMs);
    // Connected, the server accepts, the list request goes out.
    DlgAccess::Session(*m_pDlg).OnSocketConnect(DlgAccess::Socket(*m_pDlg).get(), 0);
    Bytes accept(78, 0);
    wire::PutU16(accept.data(), 78);
    accept[2] = 1;
    accept[3] = 2;
    wire::PutU16(accept.data() + 4, 4096);
    PeerWrite(FrameOf(0, 1, 0, accept));
    ASSERT_EQ(Requests().size(), 1u);
  }
  // The peer writes; the loop runs until the socket has read every byte.
  void PeerWrite(const Bytes& b) {
    ASSERT_EQ(::write(m_peer, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ASSERT_TRUE(veltroy::testing::WaitFor(m_wnd.Loop(), [&] {
      int n = 0;
      return ::ioctl(m_client, FIONREAD, &n) == 0 && n == 0;
    }));
  }
  // One second passes and the stall check runs.
  void Second() {
    m_nTick += 1000;
    m_pDlg->OnTimer(kStallTimer);
  }
  // The server sends what sends(i) gives in second i: the install ends
  // with 10060 in second 10, not before.
  void ExpectTimeOutUnder(const std::function<Bytes(int)>& sends) {
    for (int i = 0; i < 10; ++i) {
      PeerWrite(sends(i));
      ASSERT_FALSE(TimedOut()) << "second " << i;
      Second();
      if (i < 9) {
        ASSERT_FALSE(TimedOut()) << "second " << i + 1;
      }
    }
    EXPECT_TRUE(TimedOut());
    EXPECT_FALSE(DlgAccess::Socket(*m_pDlg));
    EXPECT_EQ(m_wnd.m_boxes.size(), 1u);
  }
  bool TimedOut() const {
    return !m_wnd.m_boxes.empty() && m_wnd.m_boxes.back().strText == "网络错误(10060)，请检查您的网络。" &&
           m_wnd.m_quitCode == -1;
  }
};

TEST_F(StallTest, AByteASecondOfAReplyFrameEndsInTimeOut) {
  const Bytes first = ListReplyFrame(0);
  ExpectTimeOutUnder([&](int i) { return i == 0 ? Bytes(first.begin(), first.begin() + 10) : Bytes(1, 'x'); });
}

TEST_F(StallTest, AKeepAliveASecondEndsInTimeOut) {
  ExpectTimeOutUnder([](int) { return FrameOf(1, 1, 0, {}); });
}

TEST_F(StallTest, FramesOfTheAwaitedReplyKeepTheInstallGoing) {
  for (uint16_t i = 0; i < 30; ++i) {
    PeerWrite(ListReplyFrame(i));
    Second();
  }
  EXPECT_TRUE(m_wnd.m_boxes.empty());
  // Then the server falls silent: 10 s after its last frame.
  for (int i = 0; i < 8; ++i) Second();
  EXPECT_FALSE(TimedOut());
  Second();
  EXPECT_TRUE(TimedOut());
}

// Once every file is in, the finishing needs no server: no stall ends it.
TEST_F(StallTest, NothingAwaitedNothingStalls) {
  Message(ListReplyBody({}, {{13, 5356}}, {}, {}));
  for (int i = 0; i < 20; ++i) Second();
  EXPECT_FALSE(TimedOut());
}

// A connection lost before every file arrived, even with code 0, is a
// network error with 重试: cancel ends the install; retry waits (longer after
// each loss) and then connects again.
TEST_F(FlowTest, ALostConnectionMidInstallOffersRetry) {
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a", .transferSize = 3}}, {}));
  ASSERT_FALSE(DlgAccess::Reception(*m_pDlg).Complete());
  m_wnd.m_boxAnswers = {kIdRetry};
  DlgAccess::Session(*m_pDlg).OnSocketClose(DlgAccess::Socket(*m_pDlg).get(), 0);
  ASSERT_EQ(m_wnd.m_boxes.size(), 1u);
  EXPECT_EQ(m_wnd.m_boxes[0].strText, "网络错误(0)，请检查您的网络。");
  EXPECT_EQ(m_wnd.m_boxes[0].buttons, MsgButtons::RetryCancel);
  EXPECT_FALSE(m_wnd.m_quitCode);
  ASSERT_TRUE(m_wnd.TimerActive(kRetryTimer));
  const uint32_t nFirst = m_wnd.m_timers.at(kRetryTimer);
  // The reconnect fails at once (no server listens): retried again, later.
  m_wnd.m_boxAnswers = {kIdRetry};
  m_pDlg->OnTimer(kRetryTimer);
  ASSERT_TRUE(veltroy::testing::WaitFor(m_wnd.Loop(), [&] { return m_wnd.m_boxes.size() >= 2; }));
  ASSERT_TRUE(m_wnd.TimerActive(kRetryTimer));
  EXPECT_GT(m_wnd.m_timers.at(kRetryTimer), nFirst);
  // Cancel: the end, as a network error.
  m_wnd.m_boxAnswers = {kIdCancel};
  m_pDlg->OnTimer(kRetryTimer);
  ASSERT_TRUE(veltroy::testing::WaitFor(m_wnd.Loop(), [&] { return m_wnd.m_quitCode.has_value(); }));
  EXPECT_EQ(*m_wnd.m_quitCode, -1);
}

TEST_F(FlowTest, NoRetryOnceEveryFileArrivedOrTheFlowStopped) {
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a", .transferSize = 3}}, {}));
  Message(FileReplyBody("abc", 0, 1));  // undecodable: the flow stops
  FakeWindowReset();
  DlgAccess::Session(*m_pDlg).OnSocketClose(DlgAccess::Socket(*m_pDlg).get(), 0);
  for (const auto& b : m_wnd.m_boxes) EXPECT_NE(b.buttons, MsgButtons::RetryCancel);
  EXPECT_FALSE(m_wnd.TimerActive(kRetryTimer));
}

}  // namespace veltroy::flowtest
