// Install, browse, the exit question and destruction.
#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>

#include "dialog_fixture.h"
#include "net/client_socket.h"
#include "platform/ui_texts.h"

namespace veltroy {
namespace {

// Each test starts with a dialog that has already been through OnInitDialog.
class ActionTest : public DialogTest {
 protected:
  void SetUp() override { ASSERT_TRUE(Init()); }
  // Changes only the control. The dialog's own directory member follows when OnOK or OnBrowse
  // reads the controls.
  void TypeDir(const std::string& strDir) { wnd.SetControlText(kIdInstallDir, strDir); }
  bool Installing() const { return DlgAccess::Installing(*dlg); }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const test::BoxCall& box : wnd.m_boxes) texts.push_back(box.strText);
    return texts;
  }
};

TEST_F(ActionTest, EmptyDirectoryIsRefusedAfterStepOne) {
  TypeDir("");
  dlg->OnOK();
  ASSERT_EQ(wnd.m_boxes.size(), 1u);
  EXPECT_EQ(wnd.m_boxes[0].strText, "安装目录不能为空！");
  EXPECT_EQ(wnd.m_boxes[0].strCaption, "错误");
  EXPECT_EQ(wnd.m_boxes[0].buttons, MsgButtons::Ok);
  // The step is reported before the directory is checked, so it shows up even though the press is
  // refused and no socket is made.
  EXPECT_NE(wnd.m_navigations.back().find("&step=1&"), std::string::npos);
  EXPECT_FALSE(Installing());
  EXPECT_EQ(DlgAccess::Socket(*dlg), nullptr);
}

TEST_F(ActionTest, DirectoryValidation) {
  struct Case {
    const char* pszName;
    std::function<std::string()> prepare;  // the typed directory
    std::vector<int> answers;
    std::vector<std::string> boxes;
    bool bInstalling;
  };
  const std::string strBase = home.Under("inst");
  const Case cases[] = {
      {"missing directory and parents are created", [&] { return strBase + "/a/b/Games"; }, {}, {}, true},
      {"an existing empty directory is used without asking",
       [&] {
         std::filesystem::create_directories(strBase + "/empty");
         return strBase + "/empty";
       },
       {},
       {},
       true},
      {"a directory with only a hidden file asks; No stops",
       [&] {
         test::TempHome::WriteFile(strBase + "/hidden/.cfg", "x");
         return strBase + "/hidden/";
       },
       {kIdNo},
       {"目录已经存在，是否覆盖！"},
       false},
      {"Yes goes on",
       [&] {
         test::TempHome::WriteFile(strBase + "/full/a.txt", "x");
         return strBase + "/full";
       },
       {kIdYes},
       {"目录已经存在，是否覆盖！"},
       true},
      {"a directory that cannot be created",
       [&] {
         test::TempHome::WriteFile(strBase + "/file", "x");
         return strBase + "/file/sub";
       },
       {},
       // With the system's reason on a line of its own.
       {"无法创建安装目录！\n" + SystemErrorText(ENOTDIR)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_TRUE(Init());
    wnd.m_boxes.clear();
    std::string strTyped = c.prepare();
    TypeDir(strTyped);
    wnd.m_boxAnswers.assign(c.answers.begin(), c.answers.end());
    dlg->OnOK();
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_EQ(Installing(), c.bInstalling);
    EXPECT_EQ(DlgAccess::Socket(*dlg) != nullptr, c.bInstalling);
    // Every attempt works on the directory with its trailing separator.
    EXPECT_EQ(DlgAccess::InstallDir(*dlg).back(), '/');
    if (c.bInstalling) {
      EXPECT_TRUE(std::filesystem::is_directory(DlgAccess::InstallDir(*dlg)));
    }
  }
}

TEST_F(ActionTest, OverwriteQuestionAndMessages) {
  test::TempHome::WriteFile(home.Under("full/a.txt"), "x");
  TypeDir(home.Under("full"));
  wnd.m_boxAnswers = {kIdNo};
  dlg->OnOK();
  ASSERT_EQ(wnd.m_boxes.size(), 1u);
  EXPECT_EQ(wnd.m_details, (std::vector<std::string>{Text(UiText::kPickAnotherDirectory)}));  // how to go on
  EXPECT_EQ(wnd.m_boxes[0].strCaption, "提示");
  EXPECT_EQ(wnd.m_boxes[0].buttons, MsgButtons::YesNo);
  EXPECT_EQ(wnd.m_boxes[0].icon, MsgIcon::Question);

  // The dialog stays usable after the No. Boxes are not cleared in between, so the next one is
  // number two.
  test::TempHome::WriteFile(home.Under("file"), "x");
  TypeDir(home.Under("file/sub"));
  dlg->OnOK();
  ASSERT_EQ(wnd.m_boxes.size(), 2u);
  EXPECT_EQ(wnd.m_boxes[1].strCaption, "setup");  // the application's title
}

TEST_F(ActionTest, InstallingStateAndTrayOnSecondPress) {
  TypeDir(home.Under("Games"));  // no trailing separator
  dlg->OnOK();
  ASSERT_TRUE(Installing());
  EXPECT_EQ(DlgAccess::InstallDir(*dlg), home.Under("Games/"));
  for (int nId : {kIdInstallDir, kIdBrowse, kIdDirLabel}) EXPECT_FALSE(wnd.Visible(nId)) << nId;
  for (int nId : {kIdFileSize, kIdStatus, kIdProgress}) EXPECT_TRUE(wnd.Visible(nId)) << nId;
  // Walks the ids as one unbroken range, so the carrier controls must keep consecutive numbers
  // from the label to the last button. Unlike the directory controls, they stay visible and are
  // only disabled.
  for (int nId = kIdCarrierLabel; nId <= kIdCarrierOther; ++nId) {
    EXPECT_FALSE(wnd.Enabled(nId)) << nId;
    EXPECT_TRUE(wnd.Visible(nId)) << nId;
  }
  EXPECT_EQ(wnd.Text(kIdOkButton), "最小化到托盘");
  EXPECT_EQ(wnd.Text(kIdStatus), "正在下载安装，请稍侯...");

  CClientSocket* pSocket = DlgAccess::Socket(*dlg).get();
  // The same button now means minimise: while installing, OnOK puts the icon in the tray, hides
  // the window and reports step 5 without touching the running socket.
  dlg->OnOK();
  EXPECT_EQ(DlgAccess::Socket(*dlg).get(), pSocket);  // no second socket
  EXPECT_EQ(wnd.m_tray.count(kIconId), 1u);
  EXPECT_EQ(wnd.m_lastShow, ShowCmd::Hide);
  EXPECT_NE(wnd.m_navigations.back().find("&step=5&"), std::string::npos);
}

TEST_F(ActionTest, BrowseSetsTheChosenFolder) {
  TypeDir("/typed/before");
  // One entry for each of the first three calls, in order: cancelled, a folder, and a choice that
  // is not a folder on disk.
  wnd.m_browseAnswers = {std::nullopt, std::string("/data/D"), std::string("")};
  dlg->OnBrowse();  // cancelled: the typed text stays, and is kept in the member
  EXPECT_EQ(wnd.Text(kIdInstallDir), "/typed/before");
  EXPECT_EQ(DlgAccess::InstallDir(*dlg), "/typed/before");
  ASSERT_EQ(wnd.m_browseTitles.size(), 1u);
  EXPECT_EQ(wnd.m_browseTitles[0], "请选择 特马克游戏中心 安装目录");

  dlg->OnBrowse();  // the folder itself, without the product's sub-directory
  EXPECT_EQ(wnd.Text(kIdInstallDir), "/data/D/");
  dlg->OnBrowse();  // not a folder on disk: nothing changes
  EXPECT_EQ(wnd.Text(kIdInstallDir), "/data/D/");

  // The choice is made only in the control. OnBrowse must carry it into the member and leave the
  // button checked, or browsing would lose the user's carrier.
  wnd.CheckRadioButton(kIdCarrierAuto, kIdCarrierOther, kIdCarrierTelecom);
  dlg->OnBrowse();
  EXPECT_EQ(DlgAccess::Carrier(*dlg), kCarrierTelecom);
  EXPECT_EQ(wnd.GetCheckedRadioButton(kIdCarrierAuto, kIdCarrierOther), kIdCarrierTelecom);
}

TEST_F(ActionTest, ExitQuestionInEveryState) {
  // Boxes are cleared first, so exactly one question must come from this call. The lambda returns
  // nothing, as ASSERT requires, and a failed ASSERT leaves only the lambda, not the test.
  auto ask = [&](int nAnswer) {
    wnd.m_boxes.clear();
    wnd.m_boxAnswers = {nAnswer};
    dlg->OnCancel();
    ASSERT_EQ(wnd.m_boxes.size(), 1u);
    const test::BoxCall& box = wnd.m_boxes[0];
    EXPECT_EQ(box.strText, "安装尚未完成，您确定要退出安装程序？");
    EXPECT_EQ(box.strCaption, "退出");
    EXPECT_EQ(box.buttons, MsgButtons::YesNo);
    EXPECT_EQ(box.icon, MsgIcon::Question);
    EXPECT_EQ(box.nDefault, kIdNo);
  };
  // Idle, installing, in the tray: No changes nothing.
  for (int nState = 0; nState < 3; ++nState) {
    SCOPED_TRACE(nState);
    if (nState == 1) {
      TypeDir(home.Under("G"));
      dlg->OnOK();
      ASSERT_TRUE(Installing());
    }
    if (nState == 2) dlg->OnOK();
    size_t nNavigations = wnd.m_navigations.size();
    ask(kIdNo);
    EXPECT_EQ(wnd.m_navigations.size(), nNavigations);
    EXPECT_FALSE(DlgAccess::Closing(*dlg));
    EXPECT_FALSE(wnd.TimerActive(kClosingTimer));
  }
  EXPECT_EQ(wnd.m_tray.count(kIconId), 1u);  // still in the tray
  // Yes does not destroy the dialog at once: step 4 is reported, the window is hidden, and the
  // closing timer is left running.
  ask(kIdYes);
  EXPECT_NE(wnd.m_navigations.back().find("&step=4&"), std::string::npos);
  EXPECT_TRUE(DlgAccess::Closing(*dlg));
  EXPECT_EQ(wnd.m_lastShow, ShowCmd::Hide);
  EXPECT_TRUE(wnd.TimerActive(kClosingTimer));
}

TEST_F(ActionTest, DestroyReleasesEverything) {
  TypeDir(home.Under("G"));
  dlg->OnOK();
  dlg->OnOK();  // tray
  dlg->ReportStep(2);
  // A record with 100 bytes of content stands for a received file. OnDestroy must drop the content
  // and zero the length but keep the record in the list, since the checks below index it.
  FileRecord file;
  const std::vector<uint8_t> bytes(100, 7);
  file.content = FileContent::CopyOf(bytes.data(), bytes.size());
  file.contentLength = 100;
  DlgAccess::Reception(*dlg).Files().push_back(file);
  dlg->OnDestroy();
  EXPECT_FALSE(wnd.TimerActive(kClosingTimer));
  EXPECT_EQ(DlgAccess::Socket(*dlg), nullptr);
  EXPECT_TRUE(wnd.m_tray.empty());
  EXPECT_TRUE(DlgAccess::Reception(*dlg).Files()[0].content.empty());
  EXPECT_EQ(DlgAccess::Reception(*dlg).Files()[0].contentLength, 0u);
}

// socket() fails while every descriptor is taken.
class DescriptorsExhausted {
 public:
  // The soft limit is lowered to 256 so that the loop ends soon: with 20 descriptors in use it
  // opens 236 more. The hard limit is copied unchanged, which lets the destructor raise the soft
  // one again without privileges.
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &m_old);
    rlimit low = m_old;
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      m_fds.push_back(fd);
    }
  }
  // Gives the descriptors back before restoring the limit. Until this runs, other code in the
  // process cannot open anything either.
  ~DescriptorsExhausted() {
    for (int fd : m_fds) close(fd);
    setrlimit(RLIMIT_NOFILE, &m_old);
  }

 private:
  rlimit m_old{};
  std::vector<int> m_fds;
};

TEST_F(ActionTest, FailedConnectionStartKeepsTheSocketUntilTheNextAttempt) {
  TypeDir(home.Under("G"));
  {
    // The sanitizer's type checks need descriptors the first time they meet
    // a class: let them meet the socket before there are none left.
    CClientSocket warmUp(wnd.Loop(), nullptr, &app->m_Servers, 0, app->PayloadCipher());
    warmUp.StartConnect("127.0.0.1", listener.Port());
    warmUp.Close();
    CStagingStore warmStore;
    std::string strBox;
    if (warmStore.Area().IsOpen() || warmStore.Open(home.Under("G"))) warmStore.HasRoom(0, strBox);
    warmStore.Close();
    // And the install session with its presenter (a retry timer with no
    // retry waiting does nothing but stop the timer).
    DlgAccess::Session(*dlg).OnRetryTimer();
  }
  {
    DescriptorsExhausted exhausted;
    dlg->OnOK();
  }
  EXPECT_FALSE(Installing());
  ASSERT_NE(DlgAccess::Socket(*dlg), nullptr);
  ASSERT_EQ(wnd.m_boxes.size(), 1u);
  EXPECT_EQ(wnd.m_boxes[0].strText, "网络错误(0)，请检查您的网络。");
  EXPECT_EQ(wnd.m_boxes[0].strCaption, "setup");
  EXPECT_FALSE(wnd.m_quitCode.has_value());

  // Another carrier: a new socket, the list ordered again for it.
  CClientSocket* pFirst = DlgAccess::Socket(*dlg).get();
  wnd.CheckRadioButton(kIdCarrierAuto, kIdCarrierOther, kIdCarrierTelecom);
  dlg->OnOK();
  EXPECT_TRUE(Installing());
  ASSERT_NE(DlgAccess::Socket(*dlg), nullptr);
  EXPECT_NE(DlgAccess::Socket(*dlg).get(), pFirst);
  EXPECT_EQ(DlgAccess::Carrier(*dlg), kCarrierTelecom);
  EXPECT_EQ(app->m_Servers[0].carrier, kCarrierTelecom);
}

// A real client socket against a loopback listener.
TEST_F(ActionTest, InstallConnectsToTheServer) {
  TypeDir(home.Under("G"));
  dlg->OnOK();
  ASSERT_TRUE(Installing());
  ASSERT_NE(DlgAccess::Socket(*dlg), nullptr);
  bool bAccepted = false;
  // The flag keeps the first success, because AcceptNow returns false again once the single
  // connection has been taken. The fixture's constructor pointed the configuration at this
  // listener.
  EXPECT_TRUE(WaitFor(wnd.Loop(), [&] { return bAccepted = bAccepted || listener.AcceptNow(); }));
}

}  // namespace
}  // namespace veltroy

namespace veltroy {
namespace {

// The window face ends a silent install too: the stall check runs on the
// dialog's timer with the face's stall time, from the connection attempt on;
// the box offers another try, and Cancel ends the install.
TEST_F(ActionTest, ASilentServerEndsTheInstallWithTimeOut) {
  wnd.m_nStallTimeoutMs = 5000;
  wnd.m_boxAnswers = {kIdCancel};
  TypeDir(home.Under("G"));
  dlg->OnOK();
  ASSERT_TRUE(Installing());
  ASSERT_EQ(wnd.m_timers.count(kStallTimer), 1u);
  EXPECT_EQ(wnd.m_timers[kStallTimer], kStallTimerMs);
  bool bAccepted = false;
  ASSERT_TRUE(WaitFor(wnd.Loop(), [&] { return bAccepted = bAccepted || listener.AcceptNow(); }));
  // Whether connected or still connecting: the server brings nothing.
  nTick += 4999;
  ASSERT_TRUE(wnd.FireTimer(kStallTimer));
  EXPECT_TRUE(wnd.m_boxes.empty());
  nTick += 1;
  ASSERT_TRUE(wnd.FireTimer(kStallTimer));
  ASSERT_EQ(wnd.m_boxes.size(), 1u);
  EXPECT_EQ(wnd.m_boxes[0].strText, "网络错误(10060)，请检查您的网络。");
  EXPECT_EQ(wnd.m_boxes[0].buttons, MsgButtons::RetryCancel);
  EXPECT_EQ(wnd.m_quitCode, -1);
  EXPECT_EQ(DlgAccess::Socket(*dlg), nullptr);
  EXPECT_FALSE(wnd.TimerActive(kStallTimer));
}

}  // namespace
}  // namespace veltroy
