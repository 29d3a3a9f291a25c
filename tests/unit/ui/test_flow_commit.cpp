// The commit of the staged files at the end of an install runs off the
// loop: the window is not held while every file is flushed, what follows
// (boxes, the rest of the finishing) runs on the loop once the commit has
// returned, and an end of the dialog waits for a running commit and runs
// nothing of the finishing after it.
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "flow_support.h"
#include "platform/ui_texts.h"
#include "support/gate.h"
#include "support/loop_wait.h"

namespace veltroy::flowtest {

namespace {
const std::string kMainScript = "#!/bin/sh\nexit 0\n";
using veltroy::testing::CGate;
using veltroy::testing::RunRounds;
using veltroy::testing::WaitFor;
}  // namespace

class CommitTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    CStagingStore& staging = DlgAccess::Staging(*m_pDlg);
    ASSERT_TRUE(staging.Open(m_strInstall));
    DlgAccess::Reception(*m_pDlg).SetStaging(&staging);
    // The real commit, held at the gate until the test opens it.
    DlgAccess::SessionHooks(*m_pDlg).fnCommitStaged = [this](const std::string& strDir, const CDirHandle& area,
                                                             const std::vector<StagedEntry>& entries) {
      m_commitThread = std::this_thread::get_id();
      ++m_nCommits;
      m_wnd.Loop().PostFromThread([] {});  // wakes a loop that waits for the start
      if (!m_gate.Wait()) m_bGateTimedOut = true;
      StagedCommit c = CommitStagedFiles(strDir, area, entries);
      ++m_nReturned;
      return c;
    };
  }
  void TearDown() override {
    m_gate.Open();
    FlowTest::TearDown();
    // The main program that a completed install started.
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

  // Lists the files (name, content) and streams each one's content as the
  // reply to the request for it; the last reply starts the finishing.
  void Install(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<FileSpec> specs;
    for (size_t i = 0; i < files.size(); ++i)
      specs.push_back(FileSpec{.id1 = static_cast<uint32_t>(i + 1),
                               .name = files[i].first,
                               .transferSize = static_cast<uint32_t>(files[i].second.size())});
    Message(ListReplyBody({13}, {{13, 5356}}, specs, {}));
    size_t nAnswered = 0;
    while (nAnswered < files.size()) {
      std::vector<SentRequest> sent = Requests();
      ASSERT_GT(sent.size(), nAnswered) << "no request for the next file";
      const SentRequest& r = sent[nAnswered++];
      const uint32_t nFile = wire::GetU32(r.body.data() + 8);
      ASSERT_TRUE(nFile >= 1 && nFile <= files.size());
      const Bytes body = FileReplyBody(files[nFile - 1].second);
      ASSERT_TRUE(DlgAccess::Session(*m_pDlg).WantsReplyStream(r.nMsgId));
      DlgAccess::Session(*m_pDlg).OnSocketReplyBegin(r.nMsgId, static_cast<uint32_t>(body.size()));
      DlgAccess::Session(*m_pDlg).OnSocketReplyData(r.nMsgId, body.data(), body.size());
      DlgAccess::Session(*m_pDlg).OnSocketReplyEnd(r.nMsgId, true);
    }
  }
  // Runs the loop until the commit has started on the worker.
  bool CommitStarted() {
    return WaitFor(m_wnd.Loop(), [this] { return m_nCommits > 0; });
  }

  CGate m_gate;
  std::atomic<int> m_nCommits{0}, m_nReturned{0};
  std::atomic<bool> m_bGateTimedOut{false};
  std::atomic<std::thread::id> m_commitThread{};
};

TEST_F(CommitTest, TheLoopRunsWhileTheCommitDoesAndTheFinishingFollowsOnIt) {
  Install({{"a.dll", "dll"}, {"Main.exe", kMainScript}});
  ASSERT_TRUE(CommitStarted());
  EXPECT_NE(m_commitThread.load(), std::this_thread::get_id());
  // The commit is held: the loop serves the window all the same, which
  // shows the end of the transfer and nothing of the finishing yet.
  bool bServed = false;
  m_wnd.Loop().Post([&] { bServed = true; });
  EXPECT_TRUE(WaitFor(m_wnd.Loop(), [&] { return bServed; }));
  EXPECT_EQ(m_wnd.Control(kIdProgress)->nPos, 100);
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "100%");
  EXPECT_FALSE(m_wnd.Completed());
  EXPECT_FALSE(Exists("Plugins/filelist.dat"));
  EXPECT_FALSE(DlgAccess::Closing(*m_pDlg));
  // The close box asks as it does during the install; No goes on.
  m_wnd.m_boxAnswers = {kIdNo};
  m_pDlg->OnCancel();
  ASSERT_EQ(BoxTexts(), std::vector<std::string>{"安装尚未完成，您确定要退出安装程序？"});
  EXPECT_FALSE(m_wnd.m_quitCode.has_value());

  m_gate.Open();
  ASSERT_TRUE(WaitFor(m_wnd.Loop(), [&] { return m_wnd.Completed(); }));
  EXPECT_FALSE(m_bGateTimedOut) << "the commit held the loop thread";
  EXPECT_EQ(m_nCommits, 1);
  EXPECT_EQ(Read("a.dll"), "dll");
  EXPECT_EQ(Read("Main.exe"), kMainScript);
  EXPECT_TRUE(Exists("Plugins/filelist.dat"));
  EXPECT_TRUE(DlgAccess::Closing(*m_pDlg));
  EXPECT_EQ(m_wnd.m_boxes.size(), 1u);
}

TEST_F(CommitTest, AFailedCommitsBoxComesOnTheLoopOnceTheCommitHasReturned) {
  // A directory stands where a file goes: the commit fails, nothing moves.
  std::filesystem::create_directories(m_strInstall + "held.dll/keep");
  m_gate.Open();
  struct Seen {
    std::thread::id thread;
    int nCommits, nReturned;
  };
  std::vector<Seen> seen;
  m_wnd.m_onBox = [&](const veltroy::test::BoxCall&) {
    seen.push_back({std::this_thread::get_id(), m_nCommits, m_nReturned});
  };
  m_wnd.m_boxAnswers = {kIdRetry, kIdIgnore};
  Install({{"held.dll", "new"}, {"Main.exe", kMainScript}});
  ASSERT_TRUE(WaitFor(m_wnd.Loop(), [&] { return m_wnd.Completed(); }));
  const std::string strBox =
      "保存文件(" + m_strInstall + "held.dll)失败，请关闭使用该文件的程序，再试。\n" + SystemErrorText(EISDIR);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{strBox, strBox}));
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.nReturned, s.nCommits) << "a box came while the commit ran";
  }
  // The first try, the retry, and the rest after the ignore.
  EXPECT_EQ(m_nCommits, 3);
  EXPECT_TRUE(std::filesystem::is_directory(m_strInstall + "held.dll"));
  EXPECT_EQ(Read("Main.exe"), kMainScript);
}

// The dialog ends while the commit runs (the window closed, the program
// ending): its end waits for the commit, which puts every file in place,
// and nothing of the finishing runs after it.
class CommitEndTest : public CommitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CommitEndTest, TheEndWaitsForTheCommitAndRunsNothingAfter) {
  const bool bThroughOnDestroy = GetParam();
  Install({{"a.dll", "dll"}, {"Main.exe", kMainScript}});
  ASSERT_TRUE(CommitStarted());
  std::thread opener([this] { m_gate.Open(); });
  if (bThroughOnDestroy) {
    m_pDlg->OnDestroy();
    EXPECT_EQ(m_nReturned, 1) << "the dialog's end did not wait for the commit";
  }
  m_pDlg.reset();
  EXPECT_EQ(m_nReturned, 1) << "the dialog went before its commit";
  opener.join();
  RunRounds(m_wnd.Loop(), 3);
  EXPECT_FALSE(m_wnd.Completed());
  EXPECT_TRUE(m_wnd.m_boxes.empty());
  EXPECT_EQ(Read("a.dll"), "dll");
  EXPECT_EQ(Read("Main.exe"), kMainScript);
  EXPECT_FALSE(Exists("Plugins/filelist.dat"));
}

INSTANTIATE_TEST_SUITE_P(Ends, CommitEndTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "OnDestroyThenDestroyed" : "Destroyed";
});

}  // namespace veltroy::flowtest
