// The install when things go wrong: a server that goes away while requests
// go out, announces more than it sends, goes quiet, is down at the start; a
// disk that fills; a folder that takes no file. Each ends with a way out
// (retry, cancel, another folder) and one exit status for one outcome.
#include <cerrno>
#include <filesystem>

#include "dialog_fixture.h"
#include "flow_support.h"
#include "frontend/console/console_face.h"
#include "platform/file_system.h"
#include "platform/ui_texts.h"

namespace veltroy::flowtest {

namespace {

constexpr uint32_t kMiB = 1u << 20;

}  // namespace

class UnhappyFlowTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    // Connected and listed: the session is where a running install is.
    DlgAccess::State(*m_pDlg) = CInstallSession::State::kListing;
  }
  void OpenStaging(std::function<bool(const std::string&, uint64_t&)> fnFree) {
    CStagingStore& staging = DlgAccess::Staging(*m_pDlg);
    staging.SetFreeBytesQuery(std::move(fnFree));
    ASSERT_TRUE(staging.Open(m_strInstall));
    DlgAccess::Reception(*m_pDlg).SetStaging(&staging);
  }
  // One second passes and the stall check runs.
  void Second() {
    m_nTick += 1000;
    m_pDlg->OnTimer(kStallTimer);
  }
  void StreamReply(uint32_t nMsgId, const Bytes& body) {
    CInstallSession& s = DlgAccess::Session(*m_pDlg);
    ASSERT_TRUE(s.WantsReplyStream(nMsgId));
    s.OnSocketReplyBegin(nMsgId, static_cast<uint32_t>(body.size()));
    s.OnSocketReplyData(nMsgId, body.data(), body.size());
    s.OnSocketReplyEnd(nMsgId, true);
  }
};

// Case: the server stopped while the requests went out. The failed send
// reports the connection's end at once, and its box releases the socket:
// nothing may be sent on it after that.
TEST_F(UnhappyFlowTest, AServerGoneWhileRequestsGoOutOffersRetryWithoutACrash) {
  ::close(m_peer);
  m_peer = -1;
  m_wnd.m_boxAnswers = {kIdRetry};
  std::vector<FileSpec> files;
  for (uint32_t i = 1; i <= 4; ++i)
    files.push_back(FileSpec{.id1 = i, .name = "f" + std::to_string(i), .transferSize = 3});
  Message(ListReplyBody({}, {{13, 5356}}, files, {}));
  EXPECT_FALSE(DlgAccess::Socket(*m_pDlg));
  ASSERT_EQ(m_wnd.m_boxes.size(), 1u);
  EXPECT_EQ(m_wnd.m_boxes[0].buttons, MsgButtons::RetryCancel);
  EXPECT_TRUE(m_wnd.TimerActive(kRetryTimer));
  EXPECT_EQ(DlgAccess::Session(*m_pDlg).GetState(), CInstallSession::State::kWaitingToRetry);
}

// Case: files announce 3 MiB and their replies carry 11 bytes. The announced
// bytes hold the request window and nothing is outstanding: the stall clock
// still runs and ends the wait.
TEST_F(UnhappyFlowTest, AnOverstatedTransferSizeEndsByTheStallClock) {
  DlgAccess::Reception(*m_pDlg).SetStallMs(5000);
  m_wnd.m_boxAnswers = {kIdCancel};
  Message(ListReplyBody({}, {{13, 5356}},
                        {FileSpec{.id1 = 1, .name = "a", .transferSize = 3 * kMiB},
                         FileSpec{.id1 = 2, .name = "b", .transferSize = 3 * kMiB}},
                        {}));
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The reply to that request: nothing is outstanding after it.
  const Bytes reply = FileReplyBody("hello world");
  DlgAccess::Session(*m_pDlg).OnSocketMessage(reply.data(), static_cast<int>(reply.size()), reqs[0].nMsgId);
  EXPECT_EQ(Requests().size(), 1u);  // the window is still held
  for (int i = 0; i < 4; ++i) Second();
  EXPECT_TRUE(m_wnd.m_boxes.empty());
  Second();
  ASSERT_EQ(BoxTexts(), std::vector<std::string>{"网络错误(10060)，请检查您的网络。"});
  EXPECT_EQ(m_wnd.m_quitCode, -1);
}

// Case: after 5 s without data the status says that the install waits for
// the server, and for how long; data puts the usual text back.
TEST_F(UnhappyFlowTest, AQuietServerIsShownInTheStatusLine) {
  m_wnd.SetControlText(kIdStatus, "正在下载安装，请稍侯...");
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "a", .transferSize = 3}}, {}));
  ASSERT_EQ(Requests().size(), 1u);
  for (int i = 0; i < 4; ++i) Second();
  EXPECT_EQ(m_wnd.Text(kIdStatus), "正在下载安装，请稍侯...");
  Second();
  const std::string strWaiting = m_wnd.Text(kIdStatus);
  EXPECT_NE(strWaiting.find("127.0.0.1:1"), std::string::npos) << strWaiting;
  EXPECT_EQ(strWaiting, FormatText(UiText::kWaitingForServer, "127.0.0.1:1", 5u));
  EXPECT_EQ(DlgAccess::Session(*m_pDlg).GetState(), CInstallSession::State::kStalled);
  Second();
  EXPECT_EQ(m_wnd.Text(kIdStatus), FormatText(UiText::kWaitingForServer, "127.0.0.1:1", 6u));
  // A frame of the awaited reply: the wait is over.
  const uint32_t nId = Requests()[0].nMsgId;
  DlgAccess::Session(*m_pDlg).OnSocketProgress(nId, 2, 0, 100);
  Second();
  EXPECT_EQ(m_wnd.Text(kIdStatus), "正在下载安装，请稍侯...");
  EXPECT_TRUE(m_wnd.m_boxes.empty());
}

// Case: the percentage never goes back, within a run (a file's reply
// smaller than its announcement, frames beyond it) or after a retry.
TEST_F(UnhappyFlowTest, ProgressNeverGoesBack) {
  Message(ListReplyBody(
      {}, {{13, 5356}},
      {FileSpec{.id1 = 1, .name = "a", .transferSize = 100}, FileSpec{.id1 = 2, .name = "b", .transferSize = 100}},
      {}));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<int> shown;
  auto frame = [&](uint32_t nId, uint16_t nCount, uint16_t nIndex) {
    DlgAccess::Session(*m_pDlg).OnSocketProgress(nId, nCount, nIndex, 100);
    shown.push_back(m_wnd.Control(kIdProgress)->nPos);
  };
  frame(reqs[0].nMsgId, 2, 1);  // 50 %: all of the first file's announced bytes
  Message(FileReplyBody("x"));  // it carried one byte
  shown.push_back(m_wnd.Control(kIdProgress)->nPos);
  frame(reqs[1].nMsgId, 4, 0);
  frame(reqs[1].nMsgId, 4, 1);
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i], shown[i - 1]) << i;
}

// Case: the disk fills during the download. The box offers 重试/取消 with
// the volume's needed and free amounts (no staging file's name); 重试 goes
// on from what is staged, 取消 goes back to idle.
TEST_F(UnhappyFlowTest, AFullDiskDuringTheDownloadOffersRetry) {
  uint64_t nFree = 100u << 20;
  OpenStaging([&](const std::string&, uint64_t& n) {
    n = nFree;
    return true;
  });
  m_wnd.m_boxAnswers = {kIdRetry};
  Message(ListReplyBody(
      {}, {{13, 5356}},
      {FileSpec{.id1 = 1, .name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b", .transferSize = 20u << 20}},
      {}));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  StreamReply(reqs[0].nMsgId, FileReplyBody("abc"));
  nFree = 1u << 20;  // the disk fills
  StreamReply(reqs[1].nMsgId, FileReplyBody(std::string(17u << 20, 'b')));
  ASSERT_EQ(m_wnd.m_boxes.size(), 1u);
  EXPECT_EQ(m_wnd.m_boxes[0].buttons, MsgButtons::RetryCancel);
  EXPECT_EQ(m_wnd.m_boxes[0].strText.find("磁盘空间不足："), 0u) << m_wnd.m_boxes[0].strText;
  EXPECT_EQ(m_wnd.m_boxes[0].strText.find(".veltroy-staging"), std::string::npos);
  EXPECT_FALSE(m_wnd.m_quitCode);
  EXPECT_TRUE(m_wnd.TimerActive(kRetryTimer));
  EXPECT_TRUE(DlgAccess::Installing(*m_pDlg));
}

// Case: the disk-space box before the download, and a stop of the flow in
// general, put the window back to idle: another folder can be picked.
TEST_F(UnhappyFlowTest, TheDiskSpaceBoxGoesBackToIdle) {
  OpenStaging([](const std::string&, uint64_t& n) {
    n = 0;
    return true;
  });
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "a", .transferSize = 3}}, {}));
  ASSERT_EQ(m_wnd.m_boxes.size(), 1u);
  EXPECT_EQ(m_wnd.m_boxes[0].strText.find("磁盘空间不足："), 0u);
  EXPECT_FALSE(DlgAccess::Installing(*m_pDlg));
  EXPECT_EQ(DlgAccess::Session(*m_pDlg).GetState(), CInstallSession::State::kIdle);
  EXPECT_TRUE(m_wnd.Visible(kIdInstallDir));
  EXPECT_TRUE(m_wnd.Visible(kIdDirLabel));
  EXPECT_TRUE(m_wnd.Enabled(kIdCarrierAuto));
  EXPECT_EQ(m_wnd.Text(kIdOkButton), "安装");
  EXPECT_FALSE(m_wnd.m_quitCode);
  // Another folder: a new install there, with its own staging area.
  const std::string strOther = m_home.Under("other/");
  m_wnd.SetControlText(kIdInstallDir, strOther);
  m_pDlg->OnOK();
  EXPECT_TRUE(DlgAccess::Installing(*m_pDlg));
  EXPECT_EQ(DlgAccess::InstallDir(*m_pDlg), strOther);
  EXPECT_TRUE(std::filesystem::is_directory(strOther + ".veltroy-staging"));
}

// Case: a dropped connection names the server and says what happened, in
// the face's detail (console, run log) and in the window's status text.
TEST_F(UnhappyFlowTest, ADroppedConnectionNamesTheServerOnEveryPath) {
  const struct {
    int nCode;
    std::string strWant;
  } cases[] = {
      {0, FormatText(UiText::kConnectionEnded, "127.0.0.1:1")},
      {10054, FormatText(UiText::kNetworkErrorDetail, 10054, "127.0.0.1:1", NetworkErrorWords(10054).c_str())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nCode);
    TearDown();
    SetUp();
    FakeWindowReset();
    Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "a", .transferSize = 3}}, {}));
    m_wnd.m_details.clear();
    m_wnd.m_boxAnswers = {kIdCancel};
    DlgAccess::Session(*m_pDlg).OnSocketClose(DlgAccess::Socket(*m_pDlg).get(), c.nCode);
    ASSERT_EQ(m_wnd.m_boxes.size(), 1u);
    EXPECT_EQ(m_wnd.m_boxes[0].buttons, MsgButtons::RetryCancel);
    EXPECT_EQ(m_wnd.m_details, std::vector<std::string>{c.strWant});
    EXPECT_EQ(m_wnd.Text(kIdStatus), c.strWant);
  }
}

// Case: one outcome, one exit status, in the window (its quit code) and in
// the console (its exit status from the outcome it was told).
TEST_F(UnhappyFlowTest, OneOutcomeHasOneExitStatusInEveryFace) {
  std::filesystem::create_directories(m_strInstall + "held.dll");  // cannot be written: a directory
  m_wnd.m_boxAnswers = {kIdAbort};
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "held.dll", .transferSize = 3}}, {}));
  Message(FileReplyBody("new"));
  ASSERT_TRUE(m_wnd.m_quitCode.has_value());
  console::ConsoleOutcome seen;
  seen.bDialogRan = true;
  for (const InstallOutcome& o : m_wnd.m_outcomes) {
    if (o.kind == InstallOutcome::Kind::kWriteFailed) seen.writeFailure = o;
  }
  ASSERT_TRUE(seen.writeFailure);
  EXPECT_EQ(*m_wnd.m_quitCode & 0xFF, console::ExitStatus(*m_wnd.m_quitCode & 0xFF, seen));
  EXPECT_EQ(*m_wnd.m_quitCode, 1);
}

// A confirmed exit while the install runs: incomplete, 1, as the console says.
TEST_F(UnhappyFlowTest, AnExitDuringTheInstallEndsWithOne) {
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "a", .transferSize = 3}}, {}));
  m_pDlg->OnEndRequested();
  ASSERT_TRUE(m_wnd.FireTimer(kClosingTimer));
  ASSERT_TRUE(m_wnd.m_quitCode.has_value());
  console::ConsoleOutcome seen;
  seen.bDialogRan = seen.bInterrupted = true;
  EXPECT_EQ(*m_wnd.m_quitCode, 1);
  EXPECT_EQ(console::ExitStatus(0, seen), 1);
}

}  // namespace veltroy::flowtest

namespace veltroy {
namespace {

class StartTest : public DialogTest {
 protected:
  void TypeDir(const std::string& strDir) { wnd.SetControlText(kIdInstallDir, strDir); }
};

// Case: the server is down at the start: the same 重试/取消 as a drop
// mid-install; 取消 ends with 255, and the folder that this run made (and
// left empty) is removed again.
TEST_F(StartTest, AServerDownAtTheStartOffersRetryAndRemovesTheFolderItMade) {
  unsigned nPort = 0;
  {
    LoopbackListener gone;
    nPort = gone.Port();
  }
  config.SetServers("127.0.0.1", nPort);
  ASSERT_TRUE(Init());
  const std::string strDir = home.Under("New/Game");
  TypeDir(strDir);
  wnd.m_boxAnswers = {kIdCancel};
  dlg->OnOK();
  ASSERT_TRUE(WaitFor(wnd.Loop(), [&] { return wnd.m_quitCode.has_value(); }));
  ASSERT_EQ(wnd.m_boxes.size(), 1u);
  EXPECT_EQ(wnd.m_boxes[0].strText, "网络错误(10061)，请检查您的网络。");
  EXPECT_EQ(wnd.m_boxes[0].buttons, MsgButtons::RetryCancel);
  EXPECT_EQ(*wnd.m_quitCode, -1);
  EXPECT_FALSE(std::filesystem::exists(strDir));
  EXPECT_TRUE(std::filesystem::exists(home.Under("New")));  // only what this run made and left empty
}

// Case: a folder that exists and takes no file is found before anything is
// requested; the window stays idle for another folder.
TEST_F(StartTest, AFolderThatTakesNoFileIsFoundBeforeAnyRequest) {
  ASSERT_TRUE(Init());
  const std::string strDir = home.Under("ReadOnly/");
  std::filesystem::create_directories(strDir);
  DlgAccess::SessionHooks(*dlg).fnProbeWritable = [](const std::string&) { return EROFS; };
  TypeDir(strDir);
  dlg->OnOK();
  ASSERT_EQ(wnd.m_boxes.size(), 1u);
  EXPECT_EQ(wnd.m_boxes[0].strText,
            "保存文件(" + strDir + ")失败，请关闭使用该文件的程序，再试。\n" + SystemErrorText(EROFS));
  EXPECT_FALSE(DlgAccess::Installing(*dlg));
  EXPECT_EQ(DlgAccess::Socket(*dlg), nullptr);  // nothing was asked of any server
  EXPECT_FALSE(listener.AcceptNow());
}

// The probe itself: a file is made and removed in a folder that takes one;
// a missing folder says why.
TEST(ProbeWritableTest, MakesAndRemovesItsFileOrSaysWhy) {
  test::TempHome home;
  const std::string strDir = home.Under("probe/");
  std::filesystem::create_directories(strDir);
  EXPECT_EQ(ProbeWritable(strDir), 0);
  EXPECT_TRUE(std::filesystem::is_empty(strDir));
  EXPECT_EQ(ProbeWritable(home.Under("missing/")), ENOENT);
}

}  // namespace
}  // namespace veltroy
