#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "flow_support.h"
#include "install/filelist.h"
#include "install/ini_file.h"
#include "platform/ui_texts.h"

namespace veltroy::flowtest {

namespace {
const std::string kMainScript = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n";
}

class FinishTest : public FlowTest {
 protected:
  // Lists the files and delivers each one's content (stored).
  void Install(const std::vector<FileSpec>& files, const std::vector<std::string>& contents,
               const std::vector<std::pair<uint32_t, std::string>>& dirs = {}) {
    Message(ListReplyBody({13}, {{13, 5356}}, files, dirs));
    for (const auto& c : contents) Message(FileReplyBody(c));
  }
  static FileSpec F(uint32_t id, std::string dir, std::string name) {
    return FileSpec{.id1 = id, .dir = std::move(dir), .name = std::move(name), .transferSize = 1};
  }
  std::vector<FileListEntry> ReadFileList() {
    auto raw = veltroy::test::TempHome::ReadFile(m_strInstall + "Plugins/filelist.dat");
    if (!raw) return {};
    auto plain = DecodeFileListBytes(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
    if (!plain) return {};
    auto parsed = ParseFileListPlain(*plain);
    EXPECT_TRUE(parsed && parsed->bDigestMatches);
    return parsed ? parsed->entries : std::vector<FileListEntry>{};
  }
};

TEST_F(FinishTest, SavesUnderTheListedDirectoryAndStartsTheMainProgram) {
  Install({F(1, "$root$\\bin\\", "a.dll"), F(2, "$ROOT$\\", "Main.exe")}, {"dll", kMainScript});
  EXPECT_EQ(Read("bin/a.dll"), "dll");
  EXPECT_EQ(Read("Main.exe"), kMainScript);
  EXPECT_EQ(ReadIniValue(m_strInstall + "setupinfo.ini", "setup", "ChannelId"), "48");
  auto list = ReadFileList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].strName, "a.dll");
  EXPECT_EQ(list[1].strName, "Main.exe");
  EXPECT_TRUE(m_wnd.m_boxes.empty()) << m_wnd.m_boxes[0].strText;
  EXPECT_TRUE(m_wnd.Completed());
  EXPECT_TRUE(DlgAccess::Closing(*m_pDlg));
  EXPECT_TRUE(m_wnd.TimerActive(kClosingTimer));
  // The shortcut points at the main program.
  auto link = veltroy::test::TempHome::ReadFile(m_strDesktop + "/测试.desktop");
  ASSERT_TRUE(link);
  EXPECT_NE(link->find(m_strInstall + "Main.exe"), std::string::npos);
  // Without a _U tag the program gets no arguments; PublicMode is created as 0.
  auto reg =
      veltroy::test::TempHome::ReadFile(m_home.Under(".config/registry/HKEY_CURRENT_USER/Software/FlowTest.reg"));
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find("\"PublicMode\"=dword:00000000"), std::string::npos);
}

TEST_F(FinishTest, EmptyContentWritesNoFileButKeepsItsPathAndEntry) {
  m_home.WriteFile(m_strInstall + "Main.exe", kMainScript);  // an earlier installation
  m_home.WriteFile(m_strInstall + "empty.txt", "old");
  m_home.WriteFile(m_strInstall + "stale.txt", "old");
  Install({F(1, "$ROOT$\\", "empty.txt"), F(2, "$ROOT$\\", "Main.exe")}, {"", kMainScript}, {{13, "$ROOT$\\"}});
  EXPECT_EQ(Read("empty.txt"), "old");  // kept, not rewritten
  EXPECT_FALSE(Exists("stale.txt"));
  EXPECT_EQ(ReadFileList().size(), 2u);
}

TEST_F(FinishTest, ManagedRootRemovesEverythingUnlistedAtAnyDepth) {
  for (const char* f : {"Main.exe", "old.txt", "Plugins/filelist.dat", "setupinfo.ini", "Keep/Deep/kept.dat",
                        "Keep/Deep/stale.dat", "Gone/a/b/c.txt"})
    m_home.WriteFile(m_strInstall + f, "old");
  m_home.WriteFile(m_home.Under("outside/victim"), "keep");
  std::filesystem::create_directory_symlink(m_home.Under("outside"), m_strInstall + "link");
  Install({F(1, "$ROOT$\\", "Main.exe"), F(2, "$ROOT$\\KEEP\\DEEP\\", "Kept.dat")}, {kMainScript, ""},
          {{13, "$ROOT$\\"}, {14, "$ROOT$\\Other\\"}});
  EXPECT_FALSE(Exists("old.txt"));
  EXPECT_FALSE(Exists("Keep/Deep/stale.dat"));
  EXPECT_FALSE(Exists("Gone"));
  EXPECT_FALSE(Exists("link"));
  EXPECT_EQ(Read("Keep/Deep/kept.dat"), "old");  // the listed path matches case-blind
  EXPECT_EQ(veltroy::test::TempHome::ReadFile(m_home.Under("outside/victim")), "keep");
  // filelist.dat and setupinfo.ini are written again after the clean-up.
  EXPECT_EQ(ReadFileList().size(), 2u);
  EXPECT_EQ(ReadIniValue(m_strInstall + "setupinfo.ini", "setup", "ChannelId"), "48");
}

// An earlier installation is known by its file list in whatever case its
// directory is spelled on disk (a release that listed PLUGINS\ made it so):
// its stale files go.
TEST_F(FinishTest, AnEarlierInstallationIsKnownByItsFileListInAnyCase) {
  m_home.WriteFile(m_strInstall + "PLUGINS/filelist.dat", "old");
  m_home.WriteFile(m_strInstall + "stale.txt", "old");
  Install({F(1, "$ROOT$\\", "Main.exe")}, {kMainScript}, {{13, "$ROOT$\\"}});
  EXPECT_FALSE(Exists("stale.txt"));
  EXPECT_EQ(ReadFileList().size(), 1u);  // removed with the rest, then written again
}

TEST_F(FinishTest, ForeignDirectoryIsNeverCleaned) {
  m_home.WriteFile(m_strInstall + "their-document.txt", "precious");
  Install({F(1, "$ROOT$\\", "Main.exe")}, {kMainScript}, {{13, "$ROOT$\\"}});
  EXPECT_EQ(Read("their-document.txt"), "precious");
  EXPECT_EQ(Read("Main.exe"), kMainScript);
}

// A path that would leave the install directory refuses the release: a box
// names the entry, the run ends non-zero, and nothing is written, the files
// that could have been included.
TEST_F(FinishTest, PathsLeavingTheInstallDirectoryRefuseTheRelease) {
  Install({F(4, "$ROOT$\\", "Main.exe"), F(1, "$ROOT$\\..\\", "escape.txt"), F(2, "/tmp/", "abs.txt")},
          {kMainScript, "e", "a"});
  EXPECT_FALSE(std::filesystem::exists(m_home.Under("escape.txt")));
  EXPECT_FALSE(Exists("Main.exe"));
  EXPECT_FALSE(Exists("Plugins"));
  EXPECT_FALSE(m_wnd.Completed());
  ASSERT_EQ(m_wnd.m_boxes.size(), 1u);
  EXPECT_NE(m_wnd.m_boxes[0].strText.find("$ROOT$\\..\\escape.txt"), std::string::npos) << m_wnd.m_boxes[0].strText;
  EXPECT_EQ(m_wnd.m_quitCode, -1);
}

TEST_F(FinishTest, RetryIgnoreAbortOnAFileThatCannotBeSaved) {
  // A directory where the file should go makes the save fail.
  std::filesystem::create_directories(m_strInstall + "held.dll");
  m_wnd.m_boxAnswers = {kIdRetry, kIdRetry, kIdIgnore};
  Install({F(1, "$ROOT$\\", "held.dll"), F(2, "$ROOT$\\", "Main.exe")}, {"new", kMainScript});
  ASSERT_EQ(m_wnd.m_boxes.size(), 3u);
  // The product's text, then the system's reason on a line of its own.
  EXPECT_EQ(m_wnd.m_boxes[0].strText,
            "保存文件(" + m_strInstall + "held.dll)失败，请关闭使用该文件的程序，再试。\n" + SystemErrorText(EISDIR));
  EXPECT_EQ(m_wnd.m_boxes[0].buttons, MsgButtons::AbortRetryIgnore);
  EXPECT_EQ(m_wnd.m_boxes[0].nDefault, kIdRetry);
  EXPECT_EQ(m_wnd.m_boxes[0].strCaption, "错误");
  const FileContent& kept = DlgAccess::Reception(*m_pDlg).Files()[0].content;  // kept in memory
  EXPECT_EQ(std::string(kept.data(), kept.data() + kept.size()), "new");
  EXPECT_TRUE(m_wnd.Completed());
}

// A file list, settings file or registry flag that cannot be written (here
// a directory stands where the file goes; the disk-full case fails the same
// way) is no success: the outcome names the file and the system's reason.
// The rest of the sequence goes on as the window face shows it.
TEST_F(FinishTest, AFileListSettingsOrFlagThatCannotBeWrittenIsAFailure) {
  const std::string strReg = m_home.Under(".config/registry/HKEY_CURRENT_USER/Software/FlowTest.reg");
  const std::pair<std::string, std::string> cases[] = {
      {m_strInstall + "Plugins/filelist.dat", m_strInstall + "Plugins/filelist.dat"},
      {m_strInstall + "setupinfo.ini", m_strInstall + "setupinfo.ini"},
      {strReg, "HKEY_CURRENT_USER\\Software\\FlowTest\\PublicMode"},  // the flag by its registry name
  };
  for (const auto& [strBlocked, strNamed] : cases) {
    SCOPED_TRACE(strBlocked);
    std::filesystem::remove_all(m_strInstall);
    std::filesystem::remove_all(m_home.Under(".config"));
    std::filesystem::create_directories(strBlocked + "/in-the-way");
    m_wnd.m_outcomes.clear();
    TearDown();
    SetUp();
    Install({F(1, "$ROOT$\\", "Main.exe")}, {kMainScript});
    // The started program writes beside itself: let it end before the next
    // case clears the directory.
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0) {
    }
    EXPECT_FALSE(m_wnd.Completed());
    ASSERT_EQ(m_wnd.OutcomesOf(InstallOutcome::Kind::kWriteFailed), 1u);
    const InstallOutcome& failed = m_wnd.m_outcomes.back();
    EXPECT_EQ(failed.strFile, strNamed);
    EXPECT_EQ(failed.strReason, "Is a directory");
    EXPECT_EQ(Read("Main.exe"), kMainScript);
    EXPECT_TRUE(DlgAccess::Closing(*m_pDlg));  // step 2 reported all the same
    EXPECT_TRUE(m_wnd.m_boxes.empty());
  }
}

// A listed directory in another case than the one on disk: the one on disk
// is used, so the managed Plugins folder is cleaned and no PLUGINS or
// BRUSHES appears beside it.
TEST_F(FinishTest, ListedDirectoriesAreUsedInTheirOnDiskCase) {
  for (const char* f : {"Main.exe", "Plugins/filelist.dat", "Plugins/stale.dll", "Brushes/old.png"})
    m_home.WriteFile(m_strInstall + f, "old");
  Install({F(1, "$ROOT$\\", "Main.exe"), F(2, "$ROOT$\\PLUGINS\\", "new.dll"), F(3, "$root$\\brushes\\", "b.png"),
           F(4, "$ROOT$\\fresh\\", "n.txt")},
          {kMainScript, "dll", "png", "n"}, {{13, "$ROOT$\\plugins\\"}});
  EXPECT_EQ(Read("Plugins/new.dll"), "dll");
  EXPECT_EQ(Read("Brushes/b.png"), "png");
  EXPECT_EQ(Read("fresh/n.txt"), "n");  // a new directory as the server sent it
  EXPECT_FALSE(Exists("Plugins/stale.dll"));
  EXPECT_TRUE(Exists("Brushes/old.png"));  // not managed
  for (const char* twin : {"PLUGINS", "plugins", "brushes", "BRUSHES", "FRESH"}) EXPECT_FALSE(Exists(twin)) << twin;
  EXPECT_EQ(ReadFileList().size(), 4u);
}

// The main program sent in another case than the configuration names it is
// still found, linked and started under its on-disk name.
TEST_F(FinishTest, MainProgramIsFoundInTheCaseTheServerSent) {
  Install({F(1, "$ROOT$\\", "MAIN.EXE")}, {kMainScript});
  EXPECT_TRUE(m_wnd.m_boxes.empty()) << m_wnd.m_boxes[0].strText;
  EXPECT_TRUE(m_wnd.Completed());
  auto link = veltroy::test::TempHome::ReadFile(m_strDesktop + "/测试.desktop");
  ASSERT_TRUE(link);
  EXPECT_NE(link->find(m_strInstall + "MAIN.EXE"), std::string::npos);
  EXPECT_FALSE(Exists("Main.exe"));
}

// setupinfo.ini and filelist.dat planted as links to a private file of the
// user's: the links are replaced, nothing is read or written through them.
TEST_F(FinishTest, LinksPlantedAsOurFilesAreReplacedNotFollowed) {
  const std::string strSecret = m_home.Under("secret.txt");
  m_home.WriteFile(strSecret, "[setup]\nPassword=hunter2\n");
  ::chmod(strSecret.c_str(), 0600);
  std::filesystem::create_directories(m_strInstall + "Plugins");
  std::filesystem::create_symlink(strSecret, m_strInstall + "setupinfo.ini");
  std::filesystem::create_symlink(strSecret, m_strInstall + "Plugins/filelist.dat");
  Install({F(1, "$ROOT$\\", "Main.exe")}, {kMainScript});
  EXPECT_TRUE(m_wnd.Completed());
  for (const char* f : {"setupinfo.ini", "Plugins/filelist.dat"}) {
    EXPECT_FALSE(std::filesystem::is_symlink(m_strInstall + f)) << f;
    EXPECT_EQ(Read(f).find("hunter2"), std::string::npos) << f;
  }
  EXPECT_EQ(ReadIniValue(m_strInstall + "setupinfo.ini", "setup", "ChannelId"), "48");
  EXPECT_EQ(ReadFileList().size(), 1u);
  EXPECT_EQ(veltroy::test::TempHome::ReadFile(strSecret), "[setup]\nPassword=hunter2\n");
  struct stat st {};
  ASSERT_EQ(::stat(strSecret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FinishTest, AbortEndsWithoutFileListOrLaunch) {
  std::filesystem::create_directories(m_strInstall + "held.dll");
  m_wnd.m_boxAnswers = {kIdAbort};
  Install({F(1, "$ROOT$\\", "held.dll"), F(2, "$ROOT$\\", "Main.exe")}, {"new", kMainScript});
  EXPECT_EQ(m_wnd.m_boxes.size(), 1u);
  // The same status as the console's for the same end: the file was not written.
  EXPECT_EQ(m_wnd.m_quitCode, 1);
  EXPECT_EQ(m_wnd.OutcomesOf(InstallOutcome::Kind::kWriteFailed), 1u);
  EXPECT_FALSE(DlgAccess::Installing(*m_pDlg));
  EXPECT_FALSE(m_wnd.Completed());
  EXPECT_FALSE(Exists("Plugins/filelist.dat"));
  EXPECT_FALSE(Exists("Main.exe"));  // the sequence stopped before it
}

TEST_F(FinishTest, EmptyListWritesNoFileListAndMissingMainProgramIsReported) {
  Message(ListReplyBody({13}, {{13, 5356}}, {}, {}));
  EXPECT_FALSE(Exists("Plugins/filelist.dat"));
  ASSERT_EQ(m_wnd.m_boxes.size(), 1u);
  EXPECT_EQ(m_wnd.m_boxes[0].strText, "找不到主程序(" + m_strInstall + "Main.exe)，请稍后再试，或联系软件提供商。");
  EXPECT_EQ(m_wnd.m_quitCode, 1);  // no complete install
  EXPECT_FALSE(m_wnd.Completed());
}

TEST_F(FinishTest, UserIdTagGivesTheCommandLineAndPublicMode) {
  CSetupApp app(m_config, "setup_U1234.exe", [] { return true; });
  ASSERT_TRUE(app.LoadConfiguration(m_face));
  DialogHooks hooks;
  hooks.fnDesktopFolder = [this] { return m_strDesktop; };
  CSetupDlg dlg(app, &app.m_Servers, m_wnd, hooks);
  DlgAccess::SetInstallDir(dlg, m_strInstall);
  DlgAccess::Installing(dlg) = true;
  DlgAccess::Socket(dlg) = std::move(DlgAccess::Socket(*m_pDlg));
  Bytes list = ListReplyBody({13}, {{13, 5356}}, {F(1, "$ROOT$\\", "Main.exe")}, {});
  DlgAccess::Session(dlg).OnSocketMessage(list.data(), static_cast<int>(list.size()), 1);
  Bytes file = FileReplyBody(kMainScript);
  DlgAccess::Session(dlg).OnSocketMessage(file.data(), static_cast<int>(file.size()), 1);
  // The finishing's disk work runs off the loop.
  ASSERT_TRUE(veltroy::testing::WaitFor(m_wnd.Loop(), [&] { return m_wnd.Completed(); }));
  // The detached program is our child: wait for it.
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0) {
  }
  EXPECT_EQ(Read("args.txt"), "/LoginType=0\n/User=1234\n/Pwd=\n");
  auto reg =
      veltroy::test::TempHome::ReadFile(m_home.Under(".config/registry/HKEY_CURRENT_USER/Software/FlowTest.reg"));
  ASSERT_TRUE(reg);
  EXPECT_NE(reg->find("\"PublicMode\"=dword:00000001"), std::string::npos);
  DlgAccess::Socket(dlg).reset();
}

}  // namespace veltroy::flowtest

namespace veltroy::flowtest {

// Large releases are saved a slice at a time, the loop serving other events
// in between; a connection that ends meanwhile stops nothing.
TEST_F(FinishTest, LargeReleasesAreSavedAcrossLoopTurnsAndSurviveTheServerHangingUp) {
  const std::string big(10u << 20, 'x');  // three of these exceed one slice
  Install(
      {F(1, "$ROOT$\\", "a.pak"), F(2, "$ROOT$\\", "b.pak"), F(3, "$ROOT$\\", "c.pak"), F(4, "$ROOT$\\", "Main.exe")},
      {big, big, big, kMainScript});
  EXPECT_FALSE(m_wnd.Completed());  // the rest waits for the next turn
  // Written files wait under temporary names until the last one is written.
  EXPECT_FALSE(Exists("a.pak"));
  EXPECT_FALSE(Exists("c.pak"));

  DlgAccess::Session(*m_pDlg).OnSocketClose(DlgAccess::Socket(*m_pDlg).get(), 10054);
  bool bTimedOut = false;
  auto timer = m_wnd.Loop().StartTimer(10000, false, [&] { bTimedOut = true; });
  m_wnd.Loop().RunUntil([&] { return m_wnd.Completed() || bTimedOut; });
  m_wnd.Loop().KillTimer(timer);

  ASSERT_TRUE(m_wnd.Completed());
  EXPECT_TRUE(m_wnd.m_boxes.empty()) << m_wnd.m_boxes[0].strText;
  EXPECT_FALSE(m_wnd.m_quitCode.has_value() && *m_wnd.m_quitCode != 0);
  EXPECT_EQ(Read("c.pak").size(), big.size());
  EXPECT_EQ(ReadFileList().size(), 4u);
}

}  // namespace veltroy::flowtest
