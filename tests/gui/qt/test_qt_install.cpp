// Whole installs through the window: veltroy-server on a loopback port, the
// user presses Install, answers the boxes, and the program ends by itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProgressBar>
#include <QTest>
#include <cerrno>
#include <filesystem>

#include "app/setup_app.h"
#include "frontend/qt/qt_face.h"
#include "frontend/qt/qt_window.h"
#include "platform/ui_texts.h"
#include "support/map_config.h"
#include "support/temp_home.h"
#include "support_gui.h"
#include "support_http.h"
#include "support_server.h"
#include "ui/setup_dlg.h"

namespace veltroy::qt {
namespace {

namespace fs = std::filesystem;
using test::CBoxAnswerer;
using test::WaitFor;

constexpr int kInstallDeadlineMs = 60000;

class QtInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pszSource = std::getenv("VELTROY_SOURCE_DIR");
    ASSERT_NE(nullptr, pszSource);
    const std::string strProduct = std::string(pszSource) + "/demo/product";
    ASSERT_TRUE(server.Start({"--listen", "127.0.0.1:0", "--group", "13", "--product", "5356", "--files", strProduct,
                              "--managed-dir", "$ROOT$\\addons\\"},
                             fs::path(home.Path()) / "server.log"))
        << server.Log();
    config.SetServers("127.0.0.1", server.Port());
    strStats = pages.HostPort();
    config.m_constants.pszStatsHost = strStats.c_str();
    app = std::make_unique<CSetupApp>(config, "setup.exe");
    ASSERT_TRUE(app->LoadConfiguration(face));
    DialogHooks hooks;
    hooks.fnListDrives = [this] { return std::vector<DriveInfo>{{home.Path() + "/", true, true, 1ull << 40}}; };
    wnd = std::make_unique<CQtWindow>(face.Loop());
    dlg = std::make_unique<CSetupDlg>(*app, &app->m_Servers, *wnd, hooks);
    auto* pBar = qobject_cast<QProgressBar*>(wnd->Control(kIdProgress));
    QObject::connect(pBar, &QProgressBar::valueChanged, [this](int n) { nMaxProgress = std::max(nMaxProgress, n); });
  }

  // Runs the dialog; body presses and answers; the dialog must end by itself.
  int Run(const std::function<void()>& body) {
    face.Loop().Post([&] {
      body();
      if (!WaitFor([&] { return face.Loop().QuitRequested(); }, kInstallDeadlineMs)) {
        ADD_FAILURE() << "the installer did not end; server log:\n" << server.Log();
        wnd->PostQuit(99);
      }
    });
    return dlg->DoModal();
  }

  void PressInstall() { QTest::mouseClick(wnd->Control(kIdOkButton), Qt::LeftButton); }
  std::string InstallDir() const { return home.Path() + "/Hollin/Tremark/"; }

  ::veltroy::test::TempHome home;
  ::veltroy::test::ServerProcess server;
  ::veltroy::test::MapConfig config;
  test::CPageServer pages;
  std::string strStats;
  CQtFace face;
  std::unique_ptr<CSetupApp> app;
  std::unique_ptr<CQtWindow> wnd;
  std::unique_ptr<CSetupDlg> dlg;
  int nMaxProgress = 0;
};

TEST_F(QtInstallTest, InstallButtonToTheEndWithTheOverwriteQuestion) {
  // Something is already in the directory: the user is asked first.
  ASSERT_TRUE(::veltroy::test::TempHome::WriteFile(InstallDir() + ".hidden", "x"));
  CBoxAnswerer answerer({QMessageBox::No, QMessageBox::Yes});
  const int nCode = Run([&] {
    PressInstall();
    ASSERT_TRUE(WaitFor([&] { return answerer.Seen().size() == 1 && !test::OpenWidget<QMessageBox>(); }));
    EXPECT_FALSE(dlg->IsInstalling()) << "No keeps the dialog idle";
    EXPECT_EQ("安装", wnd->GetControlText(kIdOkButton));
    PressInstall();
  });
  EXPECT_EQ(0, nCode);
  ASSERT_EQ(2u, answerer.Seen().size());
  for (const auto& box : answerer.Seen()) {
    EXPECT_EQ("提示", box.caption.toStdString());
    EXPECT_EQ("目录已经存在，是否覆盖！", box.text.toStdString());
    EXPECT_EQ(QMessageBox::Question, box.icon);
  }
  EXPECT_EQ(100, nMaxProgress);
  EXPECT_EQ("100%", wnd->GetControlText(kIdFileSize));
  EXPECT_TRUE(fs::is_regular_file(InstallDir() + "Tremark.exe"));
  EXPECT_TRUE(fs::is_regular_file(InstallDir() + "readme.txt"));
  EXPECT_TRUE(fs::is_regular_file(InstallDir() + "Plugins/filelist.dat"));
  EXPECT_TRUE(WaitFor([&] { return pages.CountWith("&step=2&") == 1; }));
}

// Also run on a real X server (Xvfb) by CTest: the window opens, Enter
// starts the install, the install completes and the window closes.
TEST_F(QtInstallTest, EnterInstallsAndTheWindowCloses) {
  bool bShown = false;
  const int nCode = Run([&] {
    bShown = WaitFor([&] { return wnd->Widget().isVisible(); });
    wnd->Control(kIdInstallDir)->setFocus();
    QTest::keyClick(wnd->Control(kIdInstallDir), Qt::Key_Return);
  });
  EXPECT_TRUE(bShown);
  EXPECT_EQ(0, nCode);
  EXPECT_EQ(100, nMaxProgress);
  EXPECT_FALSE(wnd->Widget().isVisible());
  EXPECT_TRUE(fs::is_regular_file(InstallDir() + "Tremark.exe"));
  EXPECT_TRUE(fs::is_regular_file(InstallDir() + "Plugins/filelist.dat"));
}

TEST_F(QtInstallTest, AFileThatCannotBeWrittenAsksAbortRetryIgnore) {
  // A directory stands where a file goes: it can be neither replaced nor
  // written, whatever the user's rights.
  ASSERT_TRUE(::veltroy::test::TempHome::WriteFile(InstallDir() + "readme.txt/keep", "x"));
  CBoxAnswerer answerer({QMessageBox::Yes, QMessageBox::Retry, QMessageBox::Ignore});
  const int nCode = Run([&] { PressInstall(); });
  EXPECT_EQ(0, nCode);
  ASSERT_EQ(3u, answerer.Seen().size());
  EXPECT_EQ("提示", answerer.Seen()[0].caption.toStdString());
  for (size_t i : {1u, 2u}) {
    const auto& box = answerer.Seen()[i];
    EXPECT_EQ("错误", box.caption.toStdString());
    // The product's text, and the system's reason on a line of its own.
    EXPECT_EQ(
        "保存文件(" + InstallDir() + "readme.txt)失败，请关闭使用该文件的程序，再试。\n" + SystemErrorText(EISDIR),
        box.text.toStdString());
    EXPECT_EQ(QMessageBox::Critical, box.icon);
    EXPECT_EQ(3u, box.buttons.size());
    EXPECT_TRUE(box.defaultButton.contains(QStringLiteral("重试"))) << box.defaultButton.toStdString();
  }
  // Ignore went on with the rest of the install.
  EXPECT_TRUE(fs::is_directory(InstallDir() + "readme.txt"));
  EXPECT_TRUE(fs::is_regular_file(InstallDir() + "Tremark.exe"));
  EXPECT_TRUE(WaitFor([&] { return pages.CountWith("&step=2&") == 1; }));
}

}  // namespace
}  // namespace veltroy::qt
