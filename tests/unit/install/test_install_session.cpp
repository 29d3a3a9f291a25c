// The install session without a dialog or a window: a recording presenter,
// a fake clock, a poll loop and a socket pair whose far end stands for the
// server. One whole install through its states, and a lost connection whose
// retry goes on from what is staged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "install/install_session.h"
#include "install/reception.h"
#include "install/staging_store.h"
#include "msg/wire.h"
#include "net/client_socket.h"
#include "platform/event_loop.h"
#include "support/install_session_access.h"
#include "support/loop_wait.h"
#include "support/reply_bodies.h"
#include "support/temp_home.h"

namespace veltroy {
namespace {

using namespace veltroy::test::replies;
using SA = CInstallSessionTestAccess;
using State = CInstallSession::State;

// Records every event; answers questions from a queue (else the default).
struct Recorder : IInstallEvents {
  std::vector<double> progress;
  std::vector<InstallQuestion> questions;
  std::deque<int> answers;
  std::vector<std::string> details, statuses;
  std::vector<InstallOutcome> outcomes;
  std::optional<int> end;
  std::vector<unsigned> steps;
  std::vector<std::pair<int, EFailureKind>> failures;
  std::map<SessionTimer, uint32_t> timers;
  int nIdle = 0;
  uint64_t nTotal = 0;

  void OnProgress(double d) override { progress.push_back(d); }
  void OnTransferTotal(uint64_t n) override { nTotal = n; }
  int OnQuestion(const InstallQuestion& q) override {
    questions.push_back(q);
    if (answers.empty()) return q.nDefault;
    const int n = answers.front();
    answers.pop_front();
    return n;
  }
  void OnDetail(const std::string& s) override { details.push_back(s); }
  void OnStatus(const std::string& s) override { statuses.push_back(s); }
  void OnStartTimer(SessionTimer t, uint32_t ms) override { timers[t] = ms; }
  void OnStopTimer(SessionTimer t) override { timers.erase(t); }
  void OnFailureReport(int n, EFailureKind k) override { failures.emplace_back(n, k); }
  void OnOutcome(const InstallOutcome& o) override { outcomes.push_back(o); }
  void OnEnd(int n) override { end = n; }
  void OnStep(unsigned n) override { steps.push_back(n); }
  void OnIdle() override { ++nIdle; }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strDir = m_home.Under("inst/");
    std::filesystem::create_directories(m_strDir);
    InstallSettings settings;
    settings.productIds = {5356};
    settings.nGroupId = 13;
    settings.nChannelId = 48;
    settings.strAppTitle = "setup";
    settings.strMainExe = "Main.exe";
    InstallHooks hooks;
    hooks.fnTickCount = [this] { return m_nTick; };
    m_pSession = std::make_unique<CInstallSession>(*m_pLoop, &m_servers, m_events, settings, hooks);
    SA::InstallDir(*m_pSession) = m_strDir;
    SA::Installing(*m_pSession) = true;
    ASSERT_TRUE(SA::Staging(*m_pSession).Open(m_strDir));
    SA::Reception(*m_pSession).SetStaging(&SA::Staging(*m_pSession));
    Attach();
  }
  void TearDown() override {
    m_pSession.reset();
    if (m_peer >= 0) ::close(m_peer);
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
  // A connected socket on one end of a pair, as after the opening.
  void Attach() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SA::Socket(*m_pSession) = std::make_unique<CClientSocket>(*m_pLoop, m_pSession.get(), &m_servers, 0);
    ASSERT_TRUE(SA::Socket(*m_pSession)->Attach(fds[0]));
    SA::Socket(*m_pSession)->SetFrameSize(2, 4096);
    if (m_peer >= 0) ::close(m_peer);
    m_peer = fds[1];
    ::fcntl(m_peer, F_SETFL, O_NONBLOCK);
    SA::State(*m_pSession) = State::kOpening;
  }
  // Ids of the file requests written since the last call.
  std::vector<uint32_t> FileRequests() {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(m_peer, buf, sizeof buf);
      if (n <= 0) break;
      m_wire.insert(m_wire.end(), buf, buf + n);
    }
    std::vector<uint32_t> ids;
    size_t pos = 0;
    while (m_wire.size() - pos >= 10) {
      const uint16_t len = wire::GetU16(m_wire.data() + pos + 8);
      if (len < 10 || m_wire.size() - pos < len) break;
      const uint8_t* f = m_wire.data() + pos;
      if (wire::GetU32(f) != 0 && len == 28 + wire::kFileRequestSize)
        ids.push_back(wire::GetU32(f + 10 + wire::kMsgIdOff));
      pos += len;
    }
    m_wire.erase(m_wire.begin(), m_wire.begin() + static_cast<long>(pos));
    return ids;
  }
  void Stream(uint32_t nMsgId, const std::string& content) {
    const Bytes body = FileReplyBody(content);
    ASSERT_TRUE(m_pSession->WantsReplyStream(nMsgId));
    m_pSession->OnSocketReplyBegin(nMsgId, static_cast<uint32_t>(body.size()));
    m_pSession->OnSocketReplyData(nMsgId, body.data(), body.size());
    m_pSession->OnSocketReplyEnd(nMsgId, true);
  }
  void List(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<FileSpec> specs;
    for (size_t i = 0; i < files.size(); ++i)
      specs.push_back(FileSpec{.id1 = static_cast<uint32_t>(i + 1),
                               .name = files[i].first,
                               .transferSize = static_cast<uint32_t>(files[i].second.size()),
                               .digestOf = files[i].second});
    const Bytes body = ListReplyBody({13}, {{13, 5356}}, specs, {});
    m_pSession->OnSocketMessage(body.data(), static_cast<int>(body.size()), 65537);
  }

  test::TempHome m_home;
  std::unique_ptr<IEventLoop> m_pLoop = MakePollLoop();
  ServerList m_servers{ServerEntry{"127.0.0.1", 1, 0, 0}};
  Recorder m_events;
  uint32_t m_nTick = 1000;
  std::string m_strDir;
  std::unique_ptr<CInstallSession> m_pSession;
  int m_peer = -1;
  Bytes m_wire;
};

TEST_F(SessionTest, AWholeInstallGoesThroughItsStates) {
  const std::string kMain = "#!/bin/sh\nexit 0\n";
  m_pSession->OnSocketReady(SA::Socket(*m_pSession).get());
  EXPECT_EQ(m_pSession->GetState(), State::kListing);
  List({{"a.txt", "alpha"}, {"Main.exe", kMain}});
  EXPECT_EQ(m_pSession->GetState(), State::kReceiving);
  EXPECT_EQ(m_events.nTotal, 5 + kMain.size());
  const std::vector<uint32_t> ids = FileRequests();
  ASSERT_EQ(ids.size(), 2u);
  Stream(ids[0], "alpha");
  Stream(ids[1], kMain);
  ASSERT_TRUE(veltroy::testing::WaitFor(*m_pLoop, [&] { return !m_events.steps.empty(); }));
  EXPECT_EQ(m_pSession->GetState(), State::kEnded);
  EXPECT_EQ(m_pSession->GetEndReason(), CInstallSession::EndReason::kComplete);
  ASSERT_EQ(m_events.outcomes.size(), 1u);
  EXPECT_EQ(m_events.outcomes[0].kind, InstallOutcome::Kind::kComplete);
  EXPECT_EQ(m_events.steps, std::vector<unsigned>{2});
  EXPECT_FALSE(m_events.end);  // the step's page ends the program
  EXPECT_TRUE(m_events.questions.empty());
  ASSERT_FALSE(m_events.progress.empty());
  EXPECT_EQ(m_events.progress.back(), 100.0);
  EXPECT_EQ(veltroy::test::TempHome::ReadFile(m_strDir + "a.txt").value_or(""), "alpha");
}

// A lost connection after the first file: 重试 waits and connects again (no
// server listens here: the attempt is offered again, and 取消 ends with -1);
// what arrived stays staged for the next run, and the progress never went
// back.
TEST_F(SessionTest, ARetryGoesOnFromWhatIsStaged) {
  List({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
  const std::vector<uint32_t> ids = FileRequests();
  ASSERT_EQ(ids.size(), 2u);
  Stream(ids[0], "alpha");
  const double dBefore = m_events.progress.empty() ? 0.0 : m_events.progress.back();
  m_events.answers = {kIdRetry};
  m_pSession->OnSocketClose(SA::Socket(*m_pSession).get(), 10054);
  EXPECT_EQ(m_pSession->GetState(), State::kWaitingToRetry);
  ASSERT_EQ(m_events.timers.count(SessionTimer::kRetry), 1u);
  ASSERT_EQ(m_events.questions.size(), 1u);
  EXPECT_EQ(m_events.questions[0].buttons, MsgButtons::RetryCancel);
  // The retry: a new reception on a new connection (attached here).
  m_events.answers = {kIdCancel};
  m_pSession->OnRetryTimer();
  ASSERT_TRUE(veltroy::testing::WaitFor(*m_pLoop, [&] { return m_events.questions.size() >= 2; }));
  ASSERT_TRUE(veltroy::testing::WaitFor(*m_pLoop, [&] { return m_events.end.has_value(); }));
  EXPECT_EQ(*m_events.end, -1);
  // Two boxes, one failed install: its first failure is reported once.
  EXPECT_EQ(m_events.failures, (std::vector<std::pair<int, EFailureKind>>{{10054, EFailureKind::kNetwork}}));
  // The staged file stays for the next run, and nothing went backwards.
  for (size_t i = 1; i < m_events.progress.size(); ++i) EXPECT_GE(m_events.progress[i], m_events.progress[i - 1]);
  EXPECT_GE(m_events.progress.empty() ? 0.0 : m_events.progress.back(), dBefore);
  m_pSession.reset();
  EXPECT_FALSE(std::filesystem::is_empty(m_strDir + ".veltroy-staging"));
}

// A proxy's refusal mid-install is said as the proxy's, never as a bare
// network error: a tunnel it would not open offers the retry, a refused
// password ends the install at once (every retry would meet it again).
TEST_F(SessionTest, AProxysRefusalNamesTheProxyAndARefusedPasswordIsNotRetried) {
  const struct {
    int nCode;
    MsgButtons buttons;
    State state;
  } cases[] = {
      {kCloseProxyTunnel, MsgButtons::RetryCancel, State::kWaitingToRetry},
      {kCloseProxyAuth, MsgButtons::Ok, State::kEnded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nCode);
    if (&c != cases) {  // a new session for each case
      TearDown();
      m_events = Recorder();
      m_wire.clear();
      m_peer = -1;
      SetUp();
    }
    List({{"a.txt", "alpha"}});
    ASSERT_EQ(FileRequests().size(), 1u);
    SA::Socket(*m_pSession).reset();  // the attempt went through this proxy
    SA::Proxy(*m_pSession) = "http://user@proxy.example:3128";
    SA::ProxyReason(*m_pSession) = "HTTP/1.1 502 Bad Gateway";
    m_events.answers = {kIdRetry};
    m_pSession->OnSocketClose(nullptr, c.nCode);
    EXPECT_EQ(m_pSession->GetState(), c.state);
    ASSERT_EQ(m_events.questions.size(), 1u);
    const InstallQuestion& q = m_events.questions[0];
    EXPECT_EQ(q.buttons, c.buttons);
    EXPECT_NE(q.strText.find("http://user@proxy.example:3128"), std::string::npos) << q.strText;
    EXPECT_NE(q.strText.find("HTTP/1.1 502 Bad Gateway"), std::string::npos) << q.strText;
    EXPECT_EQ(q.strText.find("网络错误"), std::string::npos) << q.strText;
    ASSERT_FALSE(m_events.details.empty());
    EXPECT_NE(m_events.details.back().find(std::to_string(c.nCode)), std::string::npos) << m_events.details.back();
    EXPECT_EQ(m_events.failures, (std::vector<std::pair<int, EFailureKind>>{{c.nCode, EFailureKind::kNetwork}}));
    if (c.state == State::kEnded) {
      EXPECT_EQ(m_events.end, -1);
    }
  }
}

}  // namespace
}  // namespace veltroy
