// Initialisation of the dialog: caption, About, earlier installation,
// default directory and the layout without the web panel.
#include <filesystem>

#include "dialog_fixture.h"
#include "platform/shell_link.h"

namespace veltroy {
namespace {

using InitTest = DialogTest;

TEST_F(InitTest, CaptionAboutEntryAndFirstStep) {
  EXPECT_TRUE(Init());
  EXPECT_EQ(wnd.m_strCaption, "特马克游戏中心 安装程序");
  ASSERT_EQ(wnd.m_aboutItems.size(), 1u);
  EXPECT_EQ(wnd.m_aboutItems[0].first, kIdmAboutBox);
  EXPECT_EQ(wnd.m_aboutItems[0].second, "关于 Veltroy(&A)...");
  EXPECT_EQ(DlgAccess::ExeName(*dlg), "setup.exe");
  ASSERT_FALSE(wnd.m_navigations.empty());
  // Index 0 is checked, not the last entry: step 0 must be the first page the dialog asks for.
  EXPECT_NE(wnd.m_navigations[0].find("&step=0&"), std::string::npos);
  // Members went to the controls: the directory and "自动".
  EXPECT_EQ(wnd.GetCheckedRadioButton(kIdCarrierAuto, kIdCarrierOther), kIdCarrierAuto);
  EXPECT_EQ(wnd.Text(kIdInstallDir), DlgAccess::InstallDir(*dlg));
  EXPECT_EQ(wnd.Control(kIdProgress)->nUpper, 100);
}

TEST_F(InitTest, TestBuildCaptionAndNoAboutEntryWithoutItsText) {
  // Both changes come before Init, because Make loads the configuration into a new application.
  // Without text 101 the menu entry is left out rather than added empty.
  config.Set(117, "1");
  config.Erase(101);
  EXPECT_TRUE(Init());
  EXPECT_EQ(wnd.m_strCaption, "特马克游戏中心 测试版  安装程序");
  EXPECT_TRUE(wnd.m_aboutItems.empty());
}

TEST_F(InitTest, AboutBoxText) {
  struct Case {
    const char* pszTest;
    const char* pszExe;
    const char* pszInfo;
  };
  const Case cases[] = {
      {"0", "setup.exe", "特马克游戏中心(PID=5356 GID=13 CID=48)"},
      {"1", "setup.exe", "特马克游戏中心(PID=5356 GID=13 CID=48) 测试版"},
      {"0", "setup_P5356,12.exe", "特马克游戏中心(PID=5356,12 GID=13 CID=48)"},
  };
  // Make is enough here: the text needs the loaded configuration and the program's file name, not
  // an initialised dialog. In the last case the name setup_P5356,12.exe turns the product id 5356
  // into 5356,12.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszInfo);
    config.Set(117, c.pszTest);
    strExe = c.pszExe;
    Make();
    EXPECT_EQ(dlg->AboutInfoText(), c.pszInfo);
  }
  wnd.m_aboutBoxes.clear();
  // The dialog is still the one from the last case, so the box must show that case's text. Adding
  // 0x5 touches only the low four bits of the command.
  dlg->OnSysCommand(kIdmAboutBox | 0x5);  // the low four bits do not count
  ASSERT_EQ(wnd.m_aboutBoxes.size(), 1u);
  EXPECT_EQ(wnd.m_aboutBoxes[0], "特马克游戏中心(PID=5356,12 GID=13 CID=48)");
}

TEST_F(InitTest, MinimisingReportsStepThree) {
  ASSERT_TRUE(Init());
  size_t nBefore = wnd.m_navigations.size();
  // The command 0xF021 must not pass for minimising, although the About entry accepts differing
  // low bits.
  dlg->OnSysCommand(0xF020 + 1);  // another system command: nothing
  EXPECT_EQ(wnd.m_navigations.size(), nBefore);
  dlg->OnSysCommand(kScMinimize);
  ASSERT_EQ(wnd.m_navigations.size(), nBefore + 1);
  EXPECT_NE(wnd.m_navigations.back().find("&step=3&"), std::string::npos);
  // Reporting step 3 must not start the closing sequence.
  EXPECT_FALSE(wnd.TimerActive(kClosingTimer));
}

// Shortcuts on the desktop, and the directory the dialog starts with.
TEST_F(InitTest, EarlierInstallationThroughItsShortcut) {
  struct Link {
    const char* pszFile;
    const char* pszTarget;  // nullptr: not a link at all (binary)
  };
  struct Case {
    const char* pszName;
    std::vector<Link> links;
    std::string strExpectedDir;  // empty: the default directory
  };
  const std::string strDefault = Root() + "Hollin/Tremark/";
  // A shortcut counts only if both its own name and the file name of its target match, in any
  // letter case. The result is the target's directory with single separators and a trailing one;
  // the target need not exist, as no case creates it. The last case needs the scan to meet
  // TreLink.desktop before trelink.desktop, as byte order does ('T' is 0x54, 't' is 0x74).
  const Case cases[] = {
      {"name and target in another case", {{"TRELINK.desktop", "/opt/Games/TREMARK.EXE"}}, "/opt/Games/"},
      {"right name, other program", {{"TreLink.desktop", "/opt/Games/Other.exe"}}, ""},
      {"other name, right program", {{"Another.desktop", "/opt/Games/Tremark.exe"}}, ""},
      {"doubled separators in the target", {{"TreLink.desktop", "/opt//Games///Tremark.exe"}}, "/opt/Games/"},
      {"an unreadable link is skipped",
       {{"TreLink.desktop", nullptr}, {"trelink.desktop", "/srv/x/tremark.exe"}},
       "/srv/x/"},
      {"the first match ends the scan",
       {{"TreLink.desktop", "/first/Tremark.exe"}, {"trelink.desktop", "/second/Tremark.exe"}},
       "/first/"},
  };
  config.Set(119, "TreLink");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The desktop is emptied for each case, or a link left by an earlier one could match.
    std::filesystem::remove_all(Desktop());
    std::filesystem::create_directories(Desktop());
    for (const Link& link : c.links) {
      std::string strPath = Desktop() + "/" + link.pszFile;
      // The length 24 in the second branch keeps the NUL as the last byte of the text; without it
      // the string would stop after 23 characters and hold no binary content.
      if (link.pszTarget)
        ASSERT_TRUE(WriteShellLink(strPath, ShellLink{"x", link.pszTarget, "", ""}));
      else
        ASSERT_TRUE(test::TempHome::WriteFile(strPath, std::string("[Desktop Entry]\nExec=/a\0b", 24)));
    }
    ASSERT_TRUE(Init());
    EXPECT_EQ(DlgAccess::InstallDir(*dlg), c.strExpectedDir.empty() ? strDefault : c.strExpectedDir);
    EXPECT_EQ(wnd.Text(kIdInstallDir), DlgAccess::InstallDir(*dlg));
  }
}

TEST_F(InitTest, DefaultDirectoryFromTheDrives) {
  struct Case {
    const char* pszName;
    std::vector<DriveInfo> drives;
    const char* pszRoot;  // nullptr: no disk
  };
  // A drive must be fixed, have answered the query and have at least 1 GiB free. Among those the
  // last one wins, not the roomiest: with 5 GiB on /c/ and 2 GiB on /d/ the choice is /d/. The
  // limit is inclusive, so 1073741824 bytes pass and 1073741823 do not.
  const Case cases[] = {
      {"the last qualifying drive wins", {{"/c/", true, true, 5 * kGiB}, {"/d/", true, true, 2 * kGiB}}, "/d/"},
      {"too little space and a removable drive",
       {{"/c/", true, true, kGiB / 2}, {"/e/", false, true, 10 * kGiB}},
       nullptr},
      {"exactly 1 GiB qualifies", {{"/c/", true, true, kGiB}}, "/c/"},
      {"one byte less does not", {{"/c/", true, true, kGiB - 1}}, nullptr},
      {"a failed query does not", {{"/c/", true, false, 10 * kGiB}, {"/d/", true, true, 3 * kGiB}}, "/d/"},
      {"no drives", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // The fixture's hook returns this member when called, so assigning it before Init is enough.
    drives = c.drives;
    wnd.m_boxes.clear();
    bool bResult = Init();
    if (c.pszRoot) {
      EXPECT_TRUE(bResult);
      EXPECT_EQ(DlgAccess::InstallDir(*dlg), std::string(c.pszRoot) + "Hollin/Tremark/");
      EXPECT_TRUE(wnd.m_boxes.empty());
    } else {
      EXPECT_FALSE(bResult);
      // Without a usable drive the directory stays empty and OnInitDialog returns false after a
      // single box.
      EXPECT_EQ(DlgAccess::InstallDir(*dlg), "");
      ASSERT_EQ(wnd.m_boxes.size(), 1u);
      EXPECT_EQ(wnd.m_boxes[0].strText, "没有可用的磁盘或磁盘没有空间！");
      EXPECT_EQ(wnd.m_boxes[0].strCaption, "setup");
    }
  }
}

TEST_F(InitTest, NoDiskSkipsTheRestOfInitialisation) {
  // Group 14 would hide the panel and move the controls. Seeing neither shows that initialisation
  // stopped at the missing disk before reaching the layout.
  config.Set(113, "14");
  drives.clear();
  EXPECT_FALSE(Init());
  EXPECT_TRUE(wnd.CallsStartingWith("SetProgressRange").empty());
  EXPECT_TRUE(wnd.CallsStartingWith("MoveControl").empty());
  EXPECT_TRUE(wnd.m_bBrowserVisible);  // not hidden even for group 14
}

TEST_F(InitTest, LayoutWithAndWithoutTheWebPanel) {
  // These groups must run before group 14: the window keeps its calls and positions over several
  // Init calls, so a move made earlier would spoil the checks for no moves.
  for (const char* pszGroup : {"13", "15"}) {
    SCOPED_TRACE(pszGroup);
    config.Set(113, pszGroup);
    ASSERT_TRUE(Init());
    EXPECT_TRUE(wnd.CallsStartingWith("MoveControl").empty());
    EXPECT_TRUE(wnd.CallsStartingWith("MoveWindow").empty());
    EXPECT_TRUE(wnd.m_bBrowserVisible);
  }

  // A fresh window that no dialog touches supplies the original positions to compare with.
  test::FakeWindow template_;
  config.Set(113, "14");
  ASSERT_TRUE(Init());
  const int nHeight = template_.GetControlRect(kIdWebPanel).Height();
  // An ASSERT, because the positions below are all derived from this height.
  ASSERT_EQ(nHeight, 396);
  EXPECT_FALSE(wnd.m_bBrowserVisible);
  // The panel went away (and moved up with the rest).
  EXPECT_EQ(wnd.GetControlRect(kIdWebPanel), (Rect{10000, -nHeight, 10000, -nHeight}));
  // The other controls keep their size and horizontal place and move up by 396, since both top and
  // bottom are reduced.
  for (int nId : template_.ChildControls()) {
    if (nId == kIdWebPanel) continue;
    Rect rc = template_.GetControlRect(nId);
    rc.top -= nHeight;
    rc.bottom -= nHeight;
    EXPECT_EQ(wnd.GetControlRect(nId), rc) << nId;
  }
  // Only the bottom edge moves, so the window stays where it is and becomes 396 lower in height.
  Rect rcWindow = template_.GetWindowRect();
  rcWindow.bottom -= nHeight;
  EXPECT_EQ(wnd.GetWindowRect(), rcWindow);
}

}  // namespace
}  // namespace veltroy
