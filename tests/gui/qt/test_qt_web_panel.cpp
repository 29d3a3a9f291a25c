// The light web panel: every load reports its end once, whatever the
// outcome, unless a later one was started; pages show without fetching
// anything else.
#include <gtest/gtest.h>

#include <QTextBrowser>
#include <QWidget>

#include "frontend/qt/web_panel.h"
#include "platform/ui_texts.h"
#include "support_gui.h"
#include "support_http.h"

namespace veltroy::qt {
namespace {

using test::WaitFor;

TEST(QtLightWebPanel, EveryLoadEndsInOneReport) {
  test::CPageServer pages;
  QWidget parent;
  std::vector<std::string> finished;
  auto pPanel = MakeLightWebPanel(&parent, [&](const std::string& strUrl) { finished.push_back(strUrl); });
  EXPECT_STREQ("light", pPanel->Kind());
  const std::string strBase = "http://" + pages.HostPort();
  // Nothing listens on port 1 of loopback.
  const std::vector<std::string> urls = {strBase + "/dispatcher/?action=install&step=0", strBase + "/missing",
                                         "res://sarkelm.exe/bg", "http://127.0.0.1:1/"};
  for (const std::string& strUrl : urls) {
    SCOPED_TRACE(strUrl);
    const size_t nBefore = finished.size();
    pPanel->Navigate(QString::fromStdString(strUrl));
    EXPECT_EQ(nBefore, finished.size()) << "reported inside Navigate";
    ASSERT_TRUE(WaitFor([&] { return finished.size() == nBefore + 1; }));
    EXPECT_EQ(strUrl, finished.back());
    if (strUrl == urls.back()) {
      // No answer: our page in the installer's language, not a blank panel.
      auto* pView = qobject_cast<QTextBrowser*>(pPanel->Widget());
      ASSERT_NE(nullptr, pView);
      EXPECT_TRUE(pView->toPlainText().contains(QString::fromUtf8(Text(UiText::kLocalPageTitle))))
          << pView->toPlainText().toStdString();
    }
    if (strUrl == urls[0]) {
      auto* pView = qobject_cast<QTextBrowser*>(pPanel->Widget());
      ASSERT_NE(nullptr, pView);
      EXPECT_TRUE(pView->toPlainText().contains(QStringLiteral("欢迎"))) << pView->toPlainText().toStdString();
    }
  }
  EXPECT_EQ(2u, pages.Requests().size());
}

TEST(QtLightWebPanel, AnEarlierPageFinishingLateIsNotReported) {
  // The dialog ends the program when the load it started last has finished
  // (the closing report's): a slow earlier page must not pass for it.
  test::CPageServer pages;
  QWidget parent;
  std::vector<std::string> finished;
  auto pPanel = MakeLightWebPanel(&parent, [&](const std::string& strUrl) { finished.push_back(strUrl); });
  const std::string strBase = "http://" + pages.HostPort();
  pPanel->Navigate(QString::fromStdString(strBase + "/hold/ad"));
  ASSERT_TRUE(WaitFor([&] { return pages.CountWith("/hold/ad") == 1; }));
  const std::string strReport = strBase + "/dispatcher/?action=install&step=4";
  pPanel->Navigate(QString::fromStdString(strReport));
  ASSERT_TRUE(WaitFor([&] { return finished.size() == 1; }));
  EXPECT_EQ(strReport, finished[0]);
  // The held page is answered (and dropped) before a new page's round
  // trip can end: only the new page is reported after it.
  pages.ReleaseHeld();
  const std::string strNext = strBase + "/next";
  pPanel->Navigate(QString::fromStdString(strNext));
  ASSERT_TRUE(WaitFor([&] { return finished.size() >= 2; }));
  EXPECT_EQ((std::vector<std::string>{strReport, strNext}), finished);
}

TEST(QtLightWebPanel, ChoiceOfViewFollowsTheSwitch) {
  // The tests run with VELTROY_QT_WEB=light, and offscreen the engine
  // could not draw anyway.
  EXPECT_FALSE(WebEngineUsable());
  QWidget parent;
  auto pPanel = MakeWebPanel(&parent, nullptr);
  EXPECT_STREQ("light", pPanel->Kind());
}

}  // namespace
}  // namespace veltroy::qt

namespace veltroy::qt {
namespace {

// The engine's view, where it can run (under Xvfb with VELTROY_QT_WEB=engine:
// see CMakeLists.txt); skipped offscreen.
TEST(QtEngineWebPanel, EveryLoadEndsInOneReport) {
  if (!WebEngineUsable()) GTEST_SKIP() << "no web engine on this platform";
  test::CPageServer pages;
  QWidget parent;
  parent.resize(400, 300);
  std::vector<std::string> finished;
  auto pPanel = MakeWebPanel(&parent, [&](const std::string& strUrl) { finished.push_back(strUrl); });
  ASSERT_STREQ("engine", pPanel->Kind());
  pPanel->Widget()->resize(400, 300);
  parent.show();
  const std::string strBase = "http://" + pages.HostPort();
  for (const std::string& strUrl :
       {strBase + "/dispatcher/?step=0", strBase + "/missing", std::string("res://sarkelm.exe/bg")}) {
    SCOPED_TRACE(strUrl);
    const size_t nBefore = finished.size();
    pPanel->Navigate(QString::fromStdString(strUrl));
    ASSERT_TRUE(WaitFor([&] { return finished.size() > nBefore; }, 30000));
    EXPECT_EQ(strUrl, finished.back());
  }
  EXPECT_GE(pages.CountWith("/dispatcher/?step=0"), 1);
}

}  // namespace
}  // namespace veltroy::qt
