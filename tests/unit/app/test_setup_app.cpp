/*
 * Checks how CSetupApp turns numbered configuration entries and the executable's name into
 * start-up settings, and how RunSetup turns a start-up into an exit status. A test prepares a
 * MapConfig, hands it to an app by reference, and lets a FakeFace record the message boxes that
 * LoadConfiguration raises. StartupMessage reduces such a run to one string, so a table row can
 * simply name the text it expects, with "" for a pass. Some tests call the parsing helpers
 * directly, and the last two go through RunSetup. Values that a test expects without setting them
 * come from the entries a new MapConfig starts with.
 */
#include <gtest/gtest.h>

#include "app/setup_app.h"
#include "support/fake_window.h"
#include "support/map_config.h"
#include "support/temp_home.h"
#include "ui/run_setup.h"

namespace veltroy {
namespace {

using test::FakeFace;
using test::MapConfig;

// Box title of an app built with "setup.exe", equal to what AppTitle gives for that name.
// StartupMessage compares against it, so it suits failing start-ups only when the app has this
// executable name.
constexpr char kTitle[] = "setup";

// Runs the start-up checks; the message shown, or "" when they passed.
std::string StartupMessage(CSetupApp& app) {
  FakeFace face;
  bool bOk = app.LoadConfiguration(face);
  // Success and a message must exclude each other: false without a box, or true with one, is
  // reported here even if the returned text is the expected one.
  EXPECT_EQ(bOk, face.m_appMessages.empty());
  if (face.m_appMessages.empty()) return "";
  // A second box would mean that the checks went on after the first failure.
  EXPECT_EQ(face.m_appMessages.size(), 1u);
  EXPECT_EQ(face.m_appMessages[0].second, kTitle);
  return face.m_appMessages[0].first;
}

TEST(Startup, DemoBuildWithoutTags) {
  MapConfig config;
  CSetupApp app(config, "setup.exe");
  EXPECT_EQ(StartupMessage(app), "");
  EXPECT_EQ(app.m_ProductIds, ProductIdList{5356});
  EXPECT_EQ(app.m_nGroupId, 13);
  EXPECT_EQ(app.m_nChannelId, 48);
  EXPECT_EQ(app.m_bTestBuild, 0);
  EXPECT_EQ(app.m_strMainExe, "Tremark.exe");
  EXPECT_EQ(app.m_strDefaultSubDir, "Hollin/Tremark/");  // native separators
  EXPECT_EQ(app.m_strRegKeyPath, "HKEY_CURRENT_USER\\Software\\Ostberry\\Jorvane\\Settings\\Quarmot");
  EXPECT_EQ(app.GetProductIdText(), "5356");

  // ASSERT rather than EXPECT, because the loop below indexes seven entries and would read past
  // the end of a shorter list.
  ASSERT_EQ(app.m_Servers.size(), 7u);
  // The order is part of the expectation, since rows are compared by index: first the four
  // configured servers for carriers 0 to 3, then one fallback each for carriers 1 to 3. Carrier 0
  // has no fallback row.
  const struct {
    const char* pszHost;
    int nCarrier;
    int nFallback;
  } expected[] = {{"127.0.0.1", 0, 0}, {"127.0.0.1", 1, 0}, {"127.0.0.1", 2, 0}, {"127.0.0.1", 3, 0},
                  {"127.0.0.2", 1, 1}, {"127.0.0.3", 2, 1}, {"127.0.0.4", 3, 1}};
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(app.m_Servers[i].host, expected[i].pszHost);
    EXPECT_EQ(app.m_Servers[i].port, 5210);
    EXPECT_EQ(app.m_Servers[i].carrier, expected[i].nCarrier);
    EXPECT_EQ(app.m_Servers[i].fallback, expected[i].nFallback);
  }
}

TEST(Startup, EachCheckStopsWithItsMessage) {
  struct Case {
    int nId;
    const char* pszValue;  // nullptr: entry removed
    const char* pszMessage;
  };
  // Each row spoils one entry and leaves the others at their defaults, so the message must come
  // from that entry's own check. For 113, "0", "abc" and a missing entry all read as 0, which
  // counts as no group. Blank texts are trimmed to empty before they are judged. "0,,0" in 112
  // splits into two zeros and an empty piece, all dropped, which leaves no product id.
  const Case cases[] = {
      {113, "0", "没有产品的GroupId!"},
      {113, "abc", "没有产品的GroupId!"},
      {113, nullptr, "没有产品的GroupId!"},
      {115, "   ", "没有产品名称!"},
      {119, nullptr, "没有快捷方式名称!"},
      {114, "", "没有主程序!"},
      {116, nullptr, "没有默认安装目录!"},
      {120, "\t", "没有定义PublicMode注册表项！"},
      {121, ":5210", "没有定义 自动 服务器地址"},
      {122, "host:", "没有定义 联通 服务器地址"},
      {123, "hostonly", "没有定义 电信 服务器地址"},
      {124, nullptr, "没有定义 其他 服务器地址"},
      {112, "0,,0", "没有产品ID!"},
      {112, nullptr, "没有产品ID!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nId) + "=" + (c.pszValue ? c.pszValue : "(none)"));
    MapConfig config;
    if (c.pszValue)
      config.Set(c.nId, c.pszValue);
    else
      config.Erase(c.nId);
    CSetupApp app(config, "setup.exe");
    EXPECT_EQ(StartupMessage(app), c.pszMessage);
  }
}

TEST(Startup, ChecksRunInTheirOrder) {
  // With every entry missing the messages come one by one as the entries
  // are filled in, in the order of the checks.
  MapConfig full;
  MapConfig config;
  config.m_entries.clear();
  // The row order is the expectation itself. In the fourth pass 113, 115 and 119 are filled in, so
  // 114 must be the one reported although the entries of the rows below it are missing as well.
  // Entry 112 has the lowest number but is checked last.
  const std::pair<int, const char*> order[] = {
      {113, "没有产品的GroupId!"},
      {115, "没有产品名称!"},
      {119, "没有快捷方式名称!"},
      {114, "没有主程序!"},
      {116, "没有默认安装目录!"},
      {120, "没有定义PublicMode注册表项！"},
      {121, "没有定义 自动 服务器地址"},
      {122, "没有定义 联通 服务器地址"},
      {123, "没有定义 电信 服务器地址"},
      {124, "没有定义 其他 服务器地址"},
      {112, "没有产品ID!"},
  };
  for (const auto& [nId, pszMessage] : order) {
    CSetupApp app(config, "setup.exe");
    EXPECT_EQ(StartupMessage(app), pszMessage);
    // Filled in after the comparison, so that the next pass gets exactly one check further.
    config.Set(nId, full.m_entries[nId]);
  }
  CSetupApp app(config, "setup.exe");
  EXPECT_EQ(StartupMessage(app), "");
  EXPECT_EQ(app.m_nChannelId, 0);  // 118 is never checked
  EXPECT_EQ(app.m_bTestBuild, 0);  // nor is 117
}

// Two failures are pending here, the socket callback returning false and the missing entry 113.
// StartupMessage accepts a single box, so the socket text must come first and end the start-up.
TEST(Startup, SocketLayerFailureComesFirst) {
  MapConfig config;
  config.Erase(113);
  CSetupApp app(config, "setup.exe", [] { return false; });
  EXPECT_EQ(StartupMessage(app), "Windows 通信端口初始化失败。");
}

TEST(Startup, FileNameTags) {
  struct Case {
    const char* pszExe;
    const char* pszTestEntry;  // 117
    ProductIdList ids;         // empty: start-up stops with the product id message
    int nTestBuild;
  };
  // Tags match in either case, and a value ends at the first character that cannot belong to it.
  // "5356,5357,,0,12" loses its empty piece and its zero, leaving 5356, 5357 and 12. In
  // "setup_P12_T1_U5.exe" the next underscore ends the 12. A "_T" value other than 0 becomes 1, as
  // "_T2" shows, while an empty one means 0 and still overrides entry 117.
  const Case cases[] = {
      {"SETUP_P5356,5357,,0,12.EXE", "0", {5356, 5357, 12}, 0},
      {"MY_PROGRAM.EXE", "0", {}, 0},  // "_P" found with no digits: 112 is not used
      {"setup_p77.exe", "0", {77}, 0},
      {"A_T_T1.EXE", "1", {5356}, 0},    // only the first "_T" counts, and it is empty
      {"SETUP_T1.EXE", "0", {5356}, 1},  // the value ends at the dot
      {"SETUP_T0.EXE", "1", {5356}, 0},
      {"SETUP_T2.EXE", "0", {5356}, 1},
      {"SETUP_T.EXE", "1", {5356}, 0},
      {"setup.exe", "1", {5356}, 1},  // no tag: 117
      {"setup_P12_T1_U5.exe", "0", {12}, 1},
      {"/some/dir_P9/setup.exe", "0", {5356}, 0},  // only the file name counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszExe);
    MapConfig config;
    // In the rows with a "_T" tag, 117 holds the opposite of the expected result, so a tag that
    // was ignored would show.
    config.Set(117, c.pszTestEntry);
    CSetupApp app(config, c.pszExe);
    // StartupMessage cannot be used here, because the box title follows the executable name and
    // differs from kTitle in most failing cases.
    FakeFace face;
    bool bOk = app.LoadConfiguration(face);
    if (c.ids.empty()) {
      EXPECT_FALSE(bOk);
      ASSERT_EQ(face.m_appMessages.size(), 1u);
      EXPECT_EQ(face.m_appMessages[0].first, "没有产品ID!");
      continue;
    }
    EXPECT_TRUE(bOk);
    EXPECT_EQ(app.m_ProductIds, c.ids);
    EXPECT_EQ(app.m_bTestBuild, c.nTestBuild);
  }
}

TEST(Startup, FindFileNameTagLeavesTheValueWhenAbsent) {
  MapConfig config;
  CSetupApp app(config, "Setup_u1234x.exe");
  bool bFound = false;
  // A non-empty start value tells a call that leaves the string alone from one that clears it.
  std::string strValue = "untouched";
  app.FindFileNameTag("_P", bFound, strValue, true);
  EXPECT_FALSE(bFound);
  EXPECT_EQ(strValue, "untouched");
  // The upper-case tag must match the lower-case "_u" in the name, and the value stops at the "x".
  app.FindFileNameTag("_U", bFound, strValue, false);
  EXPECT_TRUE(bFound);
  EXPECT_EQ(strValue, "1234");
}

TEST(Startup, ServerEntries) {
  struct Case {
    const char* pszText;
    bool bOk;
    const char* pszHost;
    uint16_t nPort;
  };
  // Both sides of the colon must be non-empty, but the port's value is not judged, so "host:0" and
  // "host:abc" pass with port 0. 70000 - 65536 = 4464. In "h:1:2" the port text is "1:2", of which
  // the leading digits count.
  const Case cases[] = {
      {"example.net:5210", true, "example.net", 5210},
      {"  10.0.0.1:80  ", true, "10.0.0.1", 80},  // trimmed
      {"host:70000", true, "host", 4464},         // cut to 16 bits
      {"host:abc", true, "host", 0},              // letters give port 0
      {"host:0", true, "host", 0},
      {"h:1:2", true, "h", 1},  // the first colon splits
      {":5210", false, "", 0},
      {"host:", false, "", 0},
      {"host", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszText);
    MapConfig config;
    config.Set(121, c.pszText);
    CSetupApp app(config, "setup.exe");
    ServerEntry entry;
    // Marker values that differ from 0, to show that parsing fills in host and port without
    // touching the two fields its caller sets.
    entry.carrier = 3;
    entry.fallback = 1;
    EXPECT_EQ(app.ParseServerEntry(entry, 121), c.bOk);
    EXPECT_EQ(entry.host, c.pszHost);
    EXPECT_EQ(entry.port, c.nPort);
    EXPECT_EQ(entry.carrier, 3);  // left alone
    EXPECT_EQ(entry.fallback, 1);
  }
}

TEST(Startup, NumbersAndTrimming) {
  MapConfig config;
  config.Set(113, " -1 ");
  config.Set(118, "48abc");
  config.Set(115, "  产品  ");
  config.Set(116, " Hollin\\Tremark\\ ");
  CSetupApp app(config, "setup.exe");
  EXPECT_EQ(StartupMessage(app), "");
  EXPECT_EQ(app.m_nGroupId, -1);  // not 0, so it passes
  EXPECT_EQ(app.m_nChannelId, 48);
  EXPECT_EQ(app.m_strProductName, "产品");
  EXPECT_EQ(app.m_strDefaultSubDir, "Hollin/Tremark/");

  // Leading blanks are skipped, then one sign is taken, then digits up to the first other
  // character. "- 5" gives 0 because a blank follows the sign. 4294967295 is 2^32 - 1 and wraps to
  // -1 in 32 bits.
  const std::pair<const char*, int32_t> numbers[] = {
      {"13", 13}, {"  +7x", 7}, {"-12", -12}, {"", 0}, {"abc", 0}, {"- 5", 0}, {"4294967295", -1}, {"\t 0042", 42},
  };
  for (const auto& [pszText, nValue] : numbers) EXPECT_EQ(CSetupApp::ParseDecimal(pszText), nValue) << pszText;
}

TEST(Startup, LoadConfigStringLimitsAndTrims) {
  MapConfig config;
  config.Set(115, std::string(1100, 'x'));
  config.Set(119, "\r\n name \t");
  CSetupApp app(config, "setup.exe");
  std::string strText;
  app.LoadConfigString(strText, 115);
  EXPECT_EQ(strText.size(), 1023u);
  app.LoadConfigString(strText, 119);
  EXPECT_EQ(strText, "name");
  app.LoadConfigString(strText, 999);  // missing
  EXPECT_EQ(strText, "");
  // A cut never splits a character: 340 three-byte characters are 1020
  // bytes, the 342nd would end past 1023.
  std::string strWide;
  for (int i = 0; i < 400; ++i) strWide += "中";
  // Changed after the app was built, yet the next load must see it: the app reads entries from
  // config at call time and keeps no copy.
  config.Set(115, strWide);
  app.LoadConfigString(strText, 115);
  EXPECT_EQ(strText.size(), 1023u);
  // The one-byte "a" shifts the characters: 1 + 340 * 3 = 1021, and one more would end at 1024, so
  // the cut falls back to 1021. Without the shift, 341 * 3 fills the 1023 bytes exactly.
  config.Set(115, "a" + strWide);
  app.LoadConfigString(strText, 115);
  EXPECT_EQ(strText.size(), 1021u);
}

TEST(Startup, SplitString) {
  std::vector<std::string> pieces;
  // Four separators give five pieces, the empty ones before the first and after the last comma
  // included.
  CSetupApp::SplitString(",a,,b,", ',', pieces, false);
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "a", "", "b", ""}));
  pieces.clear();
  CSetupApp::SplitString(",a,,b,", ',', pieces, true);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  CSetupApp::SplitString(" c ", ',', pieces, true);  // appends, untrimmed
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b", " c "}));
}

TEST(Startup, TitleIsTheNameWithoutExtension) {
  MapConfig config;
  EXPECT_EQ(CSetupApp(config, "/tmp/x/setup_P5356_U77.exe").AppTitle(), "setup_P5356_U77");
  EXPECT_EQ(CSetupApp(config, "setup").AppTitle(), "setup");
  EXPECT_EQ(CSetupApp(config, "my.setup.bin").AppTitle(), "my.setup");
  EXPECT_EQ(CSetupApp(config, "/tmp/x/setup.exe").ExeName(), "setup.exe");
}

// The whole start-up with the dialog: its quit code is the exit status.
TEST(Startup, InitInstanceRunsTheDialogAndReturnsItsCode) {
  // Declared first, so that it outlives the apps and dialogs that run with the redirected HOME.
  test::TempHome home;
  for (int nQuit : {0, -1}) {
    MapConfig config;
    CSetupApp app(config, "setup.exe");
    FakeFace face;
    std::string strCaption;
    // The quit has to be posted from inside the run, since RunSetup is called on this thread and
    // nothing after it could end the dialog.
    face.m_onCreate = [&](test::FakeWindow& wnd) {
      wnd.m_onShown = [nQuit](test::FakeWindow& w) { w.PostQuit(nQuit); };
      wnd.m_onClosed = [&](const test::FakeWindow& w) { strCaption = w.m_strCaption; };
    };
    // A process exit status keeps the low eight bits, so -1 becomes 255.
    EXPECT_EQ(RunSetup(app, face), nQuit == 0 ? 0 : 255);
    EXPECT_EQ(face.m_nWindowsCreated, 1);
    EXPECT_EQ(strCaption, "特马克游戏中心 安装程序");
  }
}

TEST(Startup, InitInstanceStopsBeforeTheDialog) {
  MapConfig config;
  config.Set(113, "0");
  CSetupApp app(config, "setup.exe");
  FakeFace face;
  // The same status as a dialog quitting with -1, so the window count and the message below are
  // what tell the two apart.
  EXPECT_EQ(RunSetup(app, face), 255);
  EXPECT_EQ(face.m_nWindowsCreated, 0);
  ASSERT_EQ(face.m_appMessages.size(), 1u);
  EXPECT_EQ(face.m_appMessages[0].first, "没有产品的GroupId!");
}

}  // namespace
}  // namespace veltroy
