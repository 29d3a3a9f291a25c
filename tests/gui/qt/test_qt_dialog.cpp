// The installer dialog's logic on the real Qt window: the two visible
// states, the exit question, the tray icon and its menu, the layout without
// the web panel, and the step reports through the web panel.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>

#include "app/setup_app.h"
#include "frontend/qt/about_box.h"
#include "frontend/qt/qt_face.h"
#include "frontend/qt/qt_window.h"
#include "support/map_config.h"
#include "support/setup_dlg_access.h"
#include "support/temp_home.h"
#include "support_gui.h"
#include "support_http.h"
#include "ui/setup_dlg.h"

namespace veltroy::qt {
namespace {

using test::CBoxAnswerer;
using test::WaitFor;

constexpr uint64_t kGiB = 1073741824;

class QtDialogTest : public ::testing::Test {
 protected:
  QtDialogTest() {
    // An installation server that accepts and stays silent: the install
    // stays in its first moments for as long as a test looks at it.
    silent.listen(QHostAddress::LocalHost, 0);
    config.SetServers("127.0.0.1", silent.serverPort());
    strStats = pages.HostPort();
    config.m_constants.pszStatsHost = strStats.c_str();
  }

  // A fresh face each time: a loop that was asked to quit stays quit.
  void Make() {
    dlg.reset();
    wnd.reset();
    app.reset();
    pFace = std::make_unique<CQtFace>();
    app = std::make_unique<CSetupApp>(config, "setup.exe");
    ASSERT_TRUE(app->LoadConfiguration(face()));
    DialogHooks hooks;
    hooks.fnListDrives = [this] { return std::vector<DriveInfo>{{home.Path() + "/", true, true, 5 * kGiB}}; };
    hooks.fnDesktopFolder = [this] { return home.Under("Desktop"); };
    wnd = std::make_unique<CQtWindow>(face().Loop());
    wnd->SetTrayAvailableOverride(bTray);
    dlg = std::make_unique<CSetupDlg>(*app, &app->m_Servers, *wnd, hooks);
  }

  // Runs the dialog modally with body inside its loop; the run ends when the
  // dialog ends itself or, after body, by a quit with code 42.
  int Run(const std::function<void()>& body) {
    Make();
    face().Loop().Post([&] {
      body();
      wnd->PostQuit(42);
    });
    return dlg->DoModal();
  }

  QWidget* Ctl(int nId) { return wnd->Control(nId); }
  void PressInstall() { QTest::mouseClick(Ctl(kIdOkButton), Qt::LeftButton); }
  bool Installing() { return dlg->IsInstalling(); }

  ::veltroy::test::TempHome home;
  ::veltroy::test::MapConfig config;
  QTcpServer silent;
  test::CPageServer pages;
  std::string strStats;
  bool bTray = true;
  std::unique_ptr<CQtFace> pFace;
  CQtFace& face() { return *pFace; }
  std::unique_ptr<CSetupApp> app;
  std::unique_ptr<CQtWindow> wnd;
  std::unique_ptr<CSetupDlg> dlg;
};

// The controls of each row: visible and enabled as the state says.
struct RowState {
  int nId;
  bool bVisible;
  bool bEnabled;
};

void ExpectRows(CQtWindow& wnd, const std::vector<RowState>& rows) {
  for (const RowState& row : rows) {
    SCOPED_TRACE(row.nId);
    EXPECT_EQ(row.bVisible, wnd.Control(row.nId)->isVisible());
    EXPECT_EQ(row.bEnabled, wnd.Control(row.nId)->isEnabled());
  }
}

TEST_F(QtDialogTest, IdleAndInstallingStates) {
  Run([&] {
    EXPECT_EQ("特马克游戏中心 安装程序", wnd->Widget().windowTitle().toStdString());
    EXPECT_EQ(home.Path() + "/Hollin/Tremark/", wnd->GetControlText(kIdInstallDir));
    EXPECT_EQ(kIdCarrierAuto, wnd->GetCheckedRadioButton(kIdCarrierAuto, kIdCarrierOther));
    ExpectRows(*wnd, {{1006, true, true},
                      {1001, true, true},
                      {1010, true, true},
                      {1017, true, true},
                      {1018, true, true},
                      {1019, true, true},
                      {1020, true, true},
                      {1021, true, true},
                      {1004, false, true},
                      {1007, false, true},
                      {1011, false, true},
                      {1015, true, true},
                      {2, false, true}});
    EXPECT_EQ("安装", wnd->GetControlText(kIdOkButton));

    QTest::mouseClick(Ctl(1020), Qt::LeftButton);  // 电信
    PressInstall();
    ASSERT_TRUE(WaitFor([&] { return Installing(); }));
    EXPECT_EQ(2, DlgAccess::Carrier(*dlg));
    ExpectRows(*wnd, {{1006, false, true},
                      {1001, false, true},
                      {1010, false, true},
                      {1017, true, false},
                      {1018, true, false},
                      {1019, true, false},
                      {1020, true, false},
                      {1021, true, false},
                      {1004, true, true},
                      {1007, true, true},
                      {1011, true, true}});
    EXPECT_EQ("最小化到托盘", wnd->GetControlText(kIdOkButton));
    EXPECT_EQ("正在下载安装，请稍侯...", wnd->GetControlText(kIdStatus));
  });
}

TEST_F(QtDialogTest, ExitQuestionNoKeepsEverythingYesEndsTheProgram) {
  std::vector<test::SeenBox> seen;
  bool bHiddenAfterYes = false;
  const int nCode = Run([&] {
    CBoxAnswerer answerer({QMessageBox::No, QMessageBox::Yes});
    QTest::keyClick(&wnd->Widget(), Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return answerer.Seen().size() == 1 && !test::OpenWidget<QMessageBox>(); }));
    EXPECT_TRUE(wnd->Widget().isVisible());
    EXPECT_FALSE(dlg->Closing());
    EXPECT_FALSE(wnd->Widget().close());  // the close box
    ASSERT_TRUE(WaitFor([&] { return answerer.Seen().size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return dlg->Closing(); }));
    bHiddenAfterYes = !wnd->Widget().isVisible();
    seen = answerer.Seen();
    // The program ends by itself once the report's page has loaded.
    WaitFor([&] { return face().Loop().QuitRequested(); });
  });
  EXPECT_EQ(0, nCode);
  ASSERT_EQ(2u, seen.size());
  for (const auto& box : seen) {
    EXPECT_EQ("退出", box.caption.toStdString());
    EXPECT_EQ("安装尚未完成，您确定要退出安装程序？", box.text.toStdString());
    EXPECT_EQ(QMessageBox::Question, box.icon);
    EXPECT_EQ("否(&N)", box.defaultButton.toStdString());
  }
  EXPECT_TRUE(bHiddenAfterYes);
  EXPECT_EQ(1, pages.CountWith("&step=4&"));
}

TEST_F(QtDialogTest, TrayIconMenuAndRestore) {
  Run([&] {
    PressInstall();
    ASSERT_TRUE(WaitFor([&] { return Installing(); }));
    PressInstall();  // now "最小化到托盘"
    ASSERT_TRUE(WaitFor([&] { return wnd->TrayIcon(kIconId) != nullptr; }));
    QSystemTrayIcon* pTray = wnd->TrayIcon(kIconId);
    EXPECT_EQ("特马克游戏中心 安装程序", pTray->toolTip().toStdString());
    EXPECT_FALSE(pTray->icon().isNull());
    EXPECT_FALSE(wnd->Widget().isVisible());
    ASSERT_TRUE(WaitFor([&] { return pages.CountWith("&step=5&") == 1; }));

    // Right click: the one-item menu; "退出" asks, No leaves the icon. A
    // menu dismissed without a choice asks nothing.
    CBoxAnswerer answerer({QMessageBox::No});
    test::CMenuAnswerer menus({"退出", ""});
    emit pTray->activated(QSystemTrayIcon::Context);
    ASSERT_TRUE(WaitFor([&] { return answerer.Seen().size() == 1 && !test::OpenWidget<QMessageBox>(); }));
    EXPECT_EQ("退出", answerer.Seen()[0].caption.toStdString());
    EXPECT_NE(nullptr, wnd->TrayIcon(kIconId));
    EXPECT_FALSE(wnd->Widget().isVisible());
    emit wnd->TrayIcon(kIconId)->activated(QSystemTrayIcon::Context);
    ASSERT_TRUE(WaitFor([&] { return menus.Seen().size() == 2 && !QApplication::activePopupWidget(); }));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"退出"}, {"退出"}}), menus.Seen());

    // Left click: icon gone, dialog back, still installing.
    emit wnd->TrayIcon(kIconId)->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(WaitFor([&] { return wnd->TrayIcon(kIconId) == nullptr; }));
    EXPECT_TRUE(wnd->Widget().isVisible());
    EXPECT_EQ("最小化到托盘", wnd->GetControlText(kIdOkButton));
    EXPECT_EQ(1u, answerer.Seen().size());

    // Again into the tray with a fresh icon.
    PressInstall();
    ASSERT_TRUE(WaitFor([&] { return wnd->TrayIcon(kIconId) != nullptr; }));
  });
  EXPECT_EQ(nullptr, wnd->TrayIcon(kIconId)) << "the icon goes with the dialog";
}

TEST_F(QtDialogTest, WithoutATrayInstallAgainMinimisesAndStillReportsStepFive) {
  bTray = false;
  Run([&] {
    PressInstall();
    ASSERT_TRUE(WaitFor([&] { return Installing(); }));
    PressInstall();
    ASSERT_TRUE(WaitFor([&] { return pages.CountWith("&step=5&") == 1; }));
    EXPECT_TRUE(wnd->Widget().isMinimized());
    EXPECT_EQ(nullptr, wnd->TrayIcon(kIconId));
    // Step 3 is for the title bar only; a later report shows none came.
    wnd->ShowWindow(ShowCmd::Normal);
    wnd->Widget().windowHandle()->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(WaitFor([&] { return pages.CountWith("&step=3&") == 1; }));
    EXPECT_EQ(1, pages.CountWith("&step=5&"));
  });
}

TEST_F(QtDialogTest, WithoutTheWebPanelEveryControlSitsHigherAndTheDialogIsShorter) {
  struct Case {
    const char* pszGroup;
    bool bPanel;
  };
  for (const Case& c : {Case{"13", true}, Case{"15", true}, Case{"14", false}}) {
    SCOPED_TRACE(c.pszGroup);
    config.Set(kCfgGroupId, c.pszGroup);
    Run([&] {
      const DialogUnits& u = wnd->Units();
      const int nPanel = c.bPanel ? 0 : u.Y(198);
      EXPECT_EQ(u.Y(242) - nPanel, wnd->Widget().height());
      EXPECT_EQ(u.X(420), wnd->Widget().width());
      EXPECT_EQ(c.bPanel, wnd->Control(kIdWebPanel)->isVisible());
      for (const ControlTemplate& ctl : SetupDialogTemplate().controls) {
        if (ctl.nId == kIdWebPanel) continue;
        SCOPED_TRACE(ctl.nId);
        Rect rc = u.ToPixels(ctl.x, ctl.y, ctl.cx, ctl.cy);
        rc.top -= nPanel;
        rc.bottom -= nPanel;
        EXPECT_EQ(rc, wnd->GetControlRect(ctl.nId));
      }
      // Every control stays inside the shorter dialog.
      EXPECT_LE(wnd->GetControlRect(kIdOkButton).bottom, wnd->Widget().height());
      if (c.bPanel) {
        const std::string strReport = std::string("gid=") + c.pszGroup + "&";
        EXPECT_TRUE(WaitFor([&] { return pages.CountWith(strReport) == 1; }));
      }
    });
  }
  // Group 14 loads the local page: it never reports to the statistics server.
  EXPECT_EQ(2, pages.CountWith("&step=0&")) << ::testing::PrintToString(pages.Requests());
  EXPECT_EQ(0, pages.CountWith("gid=14"));
}

TEST_F(QtDialogTest, AboutEntryShowsTheAboutBoxWithTheInfoLine) {
  Run([&] {
    ASSERT_NE(nullptr, wnd->AboutAction());
    EXPECT_EQ("关于 Veltroy(&A)...", wnd->AboutAction()->text().toStdString());
    std::string strInfo;
    face().Loop().StartTimer(20, false, [&] {
      if (auto* pBox = test::OpenWidget<CAboutBox>()) {
        strInfo = qobject_cast<QLabel*>(pBox->Control(kIdAboutInfo))->text().toStdString();
        pBox->accept();
      }
    });
    wnd->AboutAction()->trigger();
    ASSERT_TRUE(WaitFor([&] { return !strInfo.empty(); }));
    EXPECT_EQ("特马克游戏中心(PID=5356 GID=13 CID=48)", strInfo);
  });
}

}  // namespace
}  // namespace veltroy::qt
