// Which face veltroy-setup picks: the window only without a console-only
// option and with a display Qt can open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/qt/qt_face.h"
#include "frontend/qt/qt_main.h"
#include "support_gui.h"

namespace veltroy::qt {
namespace {

// Sets or clears variables for one case and restores them afterwards.
class CEnvScope {
 public:
  // Each old value is copied into a string before Apply changes the variable, because setenv may
  // invalidate the pointer that getenv returned. A variable that was not set is kept as nullopt,
  // so the destructor unsets it again instead of leaving an empty value.
  explicit CEnvScope(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* pszOld = std::getenv(name.c_str());
      m_saved[name] = pszOld ? std::optional<std::string>(pszOld) : std::nullopt;
      Apply(name, value);
    }
  }
  ~CEnvScope() {
    for (const auto& [name, value] : m_saved) Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Builds argv as main receives it: the program name, the arguments, then a null that argc leaves
// out. For {"--silent"} argc is 2 and argv holds three pointers. They point into the strings of
// args, so args must not change once the loop has run.
bool Wants(std::vector<std::string> args) {
  args.insert(args.begin(), "veltroy-setup");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return WantsWindow(int(args.size()), argv.data());
}

TEST(QtMain, WindowOnlyWithADisplayAndNoConsoleOption) {
  const std::nullopt_t unset = std::nullopt;
  struct Case {
    const char* pszName;
    std::optional<std::string> platform, display, wayland;
    std::vector<std::string> args;
    bool bWindow;
  };
  const Case cases[] = {
      {"offscreen counts as a display", "offscreen", unset, unset, {}, true},
      {"offscreen with --dir", "offscreen", unset, unset, {"--dir", "/tmp/x"}, true},
      {"--silent", "offscreen", unset, unset, {"--silent"}, false},
      {"--help", "offscreen", unset, unset, {"--help"}, false},
      {"--version", "offscreen", unset, unset, {"--version"}, false},
      {"no display at all", unset, unset, unset, {}, false},
      {"an X display nobody serves", unset, ":987", unset, {}, false},
      {"xcb asked for, no display", "xcb", unset, unset, {}, false},
      {"a Wayland socket without the plugin", "wayland", unset, "wayland-987", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Every case sets or clears all three variables, so the display of the machine running the
    // test cannot decide the outcome. The scope ends with the iteration, which puts the old values
    // back before the next case.
    CEnvScope env({{"QT_QPA_PLATFORM", c.platform}, {"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}});
    EXPECT_EQ(c.bWindow, Wants(c.args));
  }
}

TEST(QtMain, TheXDisplayOfThisRunIsTaken) {
  // Under Xvfb (gui.xvfb.*) this process has a real display.
  const char* pszDisplay = std::getenv("DISPLAY");
  if (!pszDisplay || !*pszDisplay) GTEST_SKIP() << "no X display here";
  // DISPLAY is left alone; the other two are cleared so that neither can steer Qt away from X.
  CEnvScope env({{"QT_QPA_PLATFORM", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_TRUE(Wants({}));
  EXPECT_FALSE(Wants({"--silent"}));
}

TEST(QtFace, ApplicationMessageHasTheTitleAndOk) {
  CQtFace face;
  // The answerer exists before the message opens, because its record is read as soon as
  // ShowAppMessage returns.
  test::CBoxAnswerer answerer;
  face.ShowAppMessage("Windows 通信端口初始化失败。", "setup");
  ASSERT_EQ(1u, answerer.Seen().size());
  EXPECT_EQ("setup", answerer.Seen()[0].caption.toStdString());
  EXPECT_EQ("Windows 通信端口初始化失败。", answerer.Seen()[0].text.toStdString());
  EXPECT_EQ(std::vector<QString>{QStringLiteral("确定")}, answerer.Seen()[0].buttons);
  EXPECT_NE(nullptr, face.CreateDialogWindow());
}

}  // namespace
}  // namespace veltroy::qt
