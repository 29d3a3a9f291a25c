// The platform pieces the dialog stands on: Desktop Entry links, the
// desktop folder and the drives.
#include <sys/stat.h>

#include <filesystem>

#include "dialog_fixture.h"
#include "platform/desktop.h"
#include "platform/drives.h"
#include "platform/home_dir.h"
#include "platform/program_name.h"
#include "platform/registry.h"
#include "platform/shell_link.h"

namespace veltroy {
namespace {

// Checks the platform helpers by calling them and comparing the results with what lies on disk.
// The fixture gives each test its own temporary home, and paths inside it are built with
// home.Under. Link tests write a Desktop Entry and read its target back. The folder tests change
// user-dirs.dirs and environment variables between calls, so their steps build on each other and
// must stay in order. The last test needs no fixture because it asks only for the program's own
// name.
class PlatformTest : public ::testing::Test {
 protected:
  test::TempHome home;
};

TEST_F(PlatformTest, ShellLinkRoundTrip) {
  // The second target holds characters that Exec quoting or field codes treat specially, the third
  // a leading blank that a plain key=value line could lose. The third must stay last, because the
  // text checks after the loop read the file it leaves.
  const char* const targets[] = {
      "/opt/Games/Tremark.exe",
      "/opt/my games/\"quoted\" $HOME `x` back\\slash 100%/特马克.exe",
      " /leading blank",
  };
  std::string strDir = home.Under("links");
  std::filesystem::create_directories(strDir);
  for (const char* pszTarget : targets) {
    SCOPED_TRACE(pszTarget);
    std::string strLink = strDir + "/特马克.desktop";
    ASSERT_TRUE(WriteShellLink(strLink, ShellLink{"特马克", pszTarget, "/opt/Games/", pszTarget}));
    EXPECT_EQ(ReadShellLinkTarget(strLink), std::optional<std::string>(pszTarget));
  }
  std::string strLink = strDir + "/特马克.desktop";
  struct stat st {};
  ASSERT_EQ(stat(strLink.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // launchers must be executable
  std::string strText = *test::TempHome::ReadFile(strLink);
  EXPECT_EQ(strText.rfind("[Desktop Entry]\nType=Application\nName=特马克\n", 0), 0u);
  EXPECT_NE(strText.find("\nPath=/opt/Games/\n"), std::string::npos);
  // The last target, also passed as the icon, begins with a space, which is written as \s.
  EXPECT_NE(strText.find("\nIcon=\\s/leading blank\n"), std::string::npos);
  // Nothing but the link itself is left in the folder.
  EXPECT_EQ(ListShellLinks(strDir), std::vector<std::string>{strLink});
  // Counts every directory entry, since ListShellLinks would leave out a leftover that does not
  // end in .desktop.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(strDir), std::filesystem::directory_iterator()), 1);
  // Writing into a missing folder fails cleanly.
  EXPECT_FALSE(WriteShellLink(home.Under("missing/x.desktop"), ShellLink{"x", "/x", "", ""}));
}

TEST_F(PlatformTest, ReadingExecLines) {
  struct Case {
    const char* pszName;
    std::string strFile;
    std::optional<std::string> target;
  };
  // Two rows depend on exact bytes. In "string escapes first" the file holds four backslashes;
  // undoing the string escapes leaves two and undoing the quoting leaves one, giving /a\b. The
  // "binary" row passes a length because the constructor would otherwise stop at the NUL and leave
  // a valid /a; 16 + 7 + 1 + 2 = 26 bytes end just before the newline. The "huge" file has 70026
  // bytes and is refused although its Exec line comes early.
  const Case cases[] = {
      {"plain program with arguments", "[Desktop Entry]\nExec=/usr/bin/foo --arg %U\n", "/usr/bin/foo"},
      {"quoted with blanks", "[Desktop Entry]\r\nName=x\r\nExec = \"/opt/a b/x.exe\" %f\r\n", "/opt/a b/x.exe"},
      {"double percent", "[Desktop Entry]\nExec=/opt/100%%/x\n", "/opt/100%/x"},
      {"string escapes first", "[Desktop Entry]\nExec=\"/a\\\\\\\\b\"\n", "/a\\b"},
      {"unterminated quote", "[Desktop Entry]\nExec=\"/opt/x\n", std::nullopt},
      {"Exec of another group", "[Desktop Action new]\nExec=/other\n[Desktop Entry]\nName=x\n", std::nullopt},
      {"no Exec", "[Desktop Entry]\nName=x\n", std::nullopt},
      {"empty Exec", "[Desktop Entry]\nExec=\n", std::nullopt},
      {"binary", std::string("[Desktop Entry]\nExec=/a\0/b\n", 26), std::nullopt},
      {"huge", "[Desktop Entry]\nExec=/big\n" + std::string(70000, '#'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::string strPath = home.Under("l/x.desktop");
    ASSERT_TRUE(test::TempHome::WriteFile(strPath, c.strFile));
    EXPECT_EQ(ReadShellLinkTarget(strPath), c.target);
  }
  EXPECT_EQ(ReadShellLinkTarget(home.Under("l/missing.desktop")), std::nullopt);
  // A folder can bear a link's name: reading it yields nothing, yet ListShellLinks still returns
  // it. The order of the expected list is part of the check.
  std::filesystem::create_directories(home.Under("l/dir.desktop"));
  EXPECT_EQ(ReadShellLinkTarget(home.Under("l/dir.desktop")), std::nullopt);
  // Only *.desktop files are links.
  ASSERT_TRUE(test::TempHome::WriteFile(home.Under("l/readme.txt"), ""));
  ASSERT_TRUE(test::TempHome::WriteFile(home.Under("l/.desktop"), ""));
  EXPECT_EQ(ListShellLinks(home.Under("l")),
            (std::vector<std::string>{home.Under("l/dir.desktop"), home.Under("l/x.desktop")}));
  EXPECT_TRUE(ListShellLinks(home.Under("nowhere")).empty());
}

TEST_F(PlatformTest, DesktopFolder) {
  // Neither the variable nor user-dirs.dirs: ~/Desktop, created.
  EXPECT_EQ(DesktopFolder(), home.Under("Desktop"));
  EXPECT_TRUE(std::filesystem::is_directory(home.Under("Desktop")));

  ASSERT_TRUE(test::TempHome::WriteFile(home.Under(".config/user-dirs.dirs"),
                                        "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"));
  EXPECT_EQ(DesktopFolder(), home.Under("Schreibtisch"));
  EXPECT_TRUE(std::filesystem::is_directory(home.Under("Schreibtisch")));

  // The variable wins over user-dirs.dirs, which still names Schreibtisch, and its trailing slash
  // is dropped. It must be unset again or it would hide the file checks that follow.
  setenv("XDG_DESKTOP_DIR", home.Under("Bureau/").c_str(), 1);
  EXPECT_EQ(DesktopFolder(), home.Under("Bureau"));
  unsetenv("XDG_DESKTOP_DIR");

  // An absolute path; a relative one is not a desktop.
  ASSERT_TRUE(test::TempHome::WriteFile(home.Under(".config/user-dirs.dirs"),
                                        "XDG_DESKTOP_DIR=\"" + home.Under("abs/Desk") + "\"\n"));
  EXPECT_EQ(DesktopFolder(), home.Under("abs/Desk"));
  ASSERT_TRUE(test::TempHome::WriteFile(home.Under(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"rel/Desk\"\n"));
  EXPECT_EQ(DesktopFolder(), home.Under("Desktop"));
}

// The configuration folder holds user-dirs.dirs and the registry store:
// $XDG_CONFIG_HOME when set (and absolute), else ~/.config.
TEST_F(PlatformTest, ConfigurationFolderFollowsXdgConfigHome) {
  // The two files name different desktops, so the folder returned shows which configuration folder
  // was read.
  const std::string strElsewhere = home.Under("elsewhere/conf");
  ASSERT_TRUE(test::TempHome::WriteFile(strElsewhere + "/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n"));
  ASSERT_TRUE(test::TempHome::WriteFile(home.Under(".config/user-dirs.dirs"), "XDG_DESKTOP_DIR=\"$HOME/Dotconfig\"\n"));
  struct Case {
    const char* pszXdg;  // nullptr: unset
    std::string strConfig, strDesktop;
  } cases[] = {
      {strElsewhere.c_str(), strElsewhere, home.Under("Elsewhere")},
      {nullptr, home.Under(".config"), home.Under("Dotconfig")},
      {"relative/conf", home.Under(".config"), home.Under("Dotconfig")},  // not absolute: ignored
      {"", home.Under(".config"), home.Under("Dotconfig")},
  };
  for (const auto& c : cases) {
    if (c.pszXdg)
      setenv("XDG_CONFIG_HOME", c.pszXdg, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    SCOPED_TRACE(c.pszXdg ? c.pszXdg : "(unset)");
    EXPECT_EQ(ConfigHomeDirectory(), c.strConfig);
    EXPECT_EQ(DesktopFolder(), c.strDesktop);
    auto key = CRegKey::Create(RegRoot::CurrentUser, "Software\\XdgTest");
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->SetDword("PublicMode", 1));
    auto text = test::TempHome::ReadFile(c.strConfig + "/registry/HKEY_CURRENT_USER/Software/XdgTest.reg");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"PublicMode\"=dword:00000001"), std::string::npos);
    // Three cases share ~/.config, so a key file left here could let a later case pass without
    // writing its own.
    std::filesystem::remove_all(c.strConfig + "/registry");
  }
}

TEST_F(PlatformTest, TheHomeDirectoryIsTheDrive) {
  std::vector<DriveInfo> drives = ListDrives();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].strRoot, home.Path() + "/");
  EXPECT_TRUE(drives[0].bFixed);
  EXPECT_TRUE(drives[0].bQueryOk);
  uint64_t nFree = 0;
  EXPECT_FALSE(QueryFreeBytes(home.Under("missing"), nFree));
}

// Ties the test to the name of its executable: renaming the binary makes it fail.
TEST(ProgramName, IsTheBaseNameItWasExecutedBy) { EXPECT_EQ(RunningProgramName(), "unit_ui"); }

}  // namespace
}  // namespace veltroy
