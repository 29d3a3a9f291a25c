// The installer window as a person sees it: the controls of template 102,
// the routing of keys, close box and minimise, modal boxes with their
// buttons, the folder browser, the About box, timers and the modal run.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAction>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

#include "frontend/qt/about_box.h"
#include "frontend/qt/qt_event_loop.h"
#include "frontend/qt/qt_window.h"
#include "support_gui.h"

namespace veltroy::qt {
namespace {

using test::CBoxAnswerer;
using test::CRecordingEvents;
using test::OpenWidget;
using test::WaitFor;

// Runs the window modally; body runs inside the modal loop, after the
// window is shown, and the run ends when it returns.
int RunDialog(CQtWindow& wnd, CRecordingEvents& ev, const std::function<void()>& body, int nCode = 0) {
  // Posting from the init callback, instead of calling body there, puts it off until the modal
  // loop runs. The lambdas hold references to this call's arguments, which is sound because
  // DoModal blocks until the run is over.
  ev.m_onInit = [&] {
    wnd.Loop().Post([&, nCode] {
      body();
      // Reached even when an ASSERT in body fails, since that returns from body alone; the modal
      // run therefore still ends. If body has already posted a quit, that earlier code is the one
      // DoModal returns.
      wnd.PostQuit(nCode);
    });
  };
  return wnd.DoModal(ev);
}

// One row for each control. Position and size are in dialog units and are converted before the
// comparison. An empty pszClass means the widget's class is not checked, and bVisible is the state
// before any dialog run.
struct Expected {
  int nId;
  const char* pszClass;
  const char* pszText;
  int x, y, cx, cy;
  bool bVisible;
};

// Template 102 as the product ships it.
const Expected kTemplate[] = {
    {1015, "", "", 0, 0, 420, 198, true},
    {2, "QPushButton", "退出", 362, 227, 58, 14, false},
    {1004, "QLabel", "正在下载安装，请稍侯...", 5, 223, 99, 8, false},
    {1006, "QLabel", "安装目录:", 7, 223, 36, 8, true},
    {1007, "QProgressBar", "", 103, 222, 186, 10, false},
    {1011, "QLabel", "File Size", 291, 223, 26, 8, false},
    {1017, "QLabel", "运营商选择：", 6, 203, 58, 8, true},
    {1, "QPushButton", "安装", 339, 219, 68, 16, true},
    {1001, "QLineEdit", "", 48, 221, 222, 13, true},
    {1010, "QPushButton", "...", 270, 220, 16, 13, true},
    {1018, "QRadioButton", "自动", 65, 203, 31, 10, true},
    {1019, "QRadioButton", "联通", 100, 203, 31, 10, true},
    {1020, "QRadioButton", "电信", 140, 203, 31, 10, true},
    {1021, "QRadioButton", "其他", 178, 203, 31, 10, true},
};

class QtWindowTest : public ::testing::Test {
 protected:
  // The loop comes before the window because the window is built on it; destruction runs the other
  // way round, so the window goes first.
  CQtEventLoop loop;
  CQtWindow wnd{loop};
  CRecordingEvents ev;
};

TEST_F(QtWindowTest, ControlsOfTheTemplateWithIdsTextsGeometryAndVisibility) {
  const DialogUnits& u = wnd.Units();
  ASSERT_GT(u.nAvgCharWidth, 0);
  ASSERT_GT(u.nCharHeight, 0);
  EXPECT_EQ(QSize(u.X(420), u.Y(242)), wnd.Widget().size());
  EXPECT_EQ(wnd.Widget().minimumSize(), wnd.Widget().maximumSize()) << "the dialog must not be resizable";
  const Qt::WindowFlags flags = wnd.Widget().windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ("安装", wnd.Widget().windowTitle().toStdString());

  std::vector<int> order;
  for (const Expected& e : kTemplate) {
    SCOPED_TRACE(e.nId);
    order.push_back(e.nId);
    ASSERT_TRUE(wnd.HasControl(e.nId));
    QWidget* pWidget = wnd.Control(e.nId);
    // Only the row of 1015 has no class name, so that control is checked for its id, text, place
    // and visibility alone.
    if (*e.pszClass) {
      EXPECT_TRUE(pWidget->inherits(e.pszClass)) << pWidget->metaObject()->className();
    }
    EXPECT_EQ(e.pszText, wnd.GetControlText(e.nId));
    EXPECT_EQ(u.ToPixels(e.x, e.y, e.cx, e.cy), wnd.GetControlRect(e.nId));
    // The window has not been shown yet, so isVisible would be false for every child. isHidden
    // tells only whether the control itself is hidden.
    EXPECT_EQ(e.bVisible, !pWidget->isHidden());
  }
  // The order of the rows in kTemplate is part of the expectation, so a new control belongs in the
  // table at its place among the children.
  EXPECT_EQ(order, wnd.ChildControls());
  EXPECT_FALSE(wnd.HasControl(9999));
  EXPECT_EQ("", wnd.GetControlText(9999));

  auto* pInstall = qobject_cast<QPushButton*>(wnd.Control(1));
  EXPECT_TRUE(pInstall->isDefault());
  // Qt makes an auto-default button the default one while it has the focus. With that on, Enter
  // could press 退出 instead of 安装.
  EXPECT_FALSE(qobject_cast<QPushButton*>(wnd.Control(2))->autoDefault());
  EXPECT_FALSE(qobject_cast<QProgressBar*>(wnd.Control(1007))->isTextVisible());
  EXPECT_TRUE(qobject_cast<QLabel*>(wnd.Control(1011))->alignment() & Qt::AlignRight);
  EXPECT_TRUE(qobject_cast<QLineEdit*>(wnd.Control(1001))->hasFrame());
}

TEST_F(QtWindowTest, DialogUnitsComeFromTheNinePointChineseFont) {
  const QFont font = wnd.Widget().font();
  EXPECT_EQ(9, font.pointSize());
  const QString family = QFontInfo(font).family();
  EXPECT_TRUE(QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese)) << family.toStdString();
  const DialogUnits u = MeasureDialogUnits(font);
  EXPECT_EQ(u.nAvgCharWidth, wnd.Units().nAvgCharWidth);
  // Four horizontal units are one average character, eight vertical ones a line.
  EXPECT_EQ(u.nAvgCharWidth, u.X(4));
  EXPECT_EQ(u.nCharHeight, u.Y(8));
  EXPECT_EQ(QFontMetrics(font).height(), u.nCharHeight);
  // Edges convert on their own: adjacent controls stay adjacent.
  EXPECT_EQ(u.ToPixels(48, 221, 222, 13).right, u.ToPixels(270, 220, 16, 13).left);
}

TEST_F(QtWindowTest, RadioGroupCheckAndClear) {
  wnd.CheckRadioButton(1018, 1021, 1020);
  EXPECT_EQ(1020, wnd.GetCheckedRadioButton(1018, 1021));
  // A real click, not a call, so this also shows that the buttons exclude each other: 1019 becomes
  // checked and 1020 loses its mark.
  QTest::mouseClick(wnd.Control(1019), Qt::LeftButton);
  EXPECT_EQ(1019, wnd.GetCheckedRadioButton(1018, 1021));
  EXPECT_FALSE(qobject_cast<QRadioButton*>(wnd.Control(1020))->isChecked());
  // 0 is no id in the range and means no choice. Qt does not let the checked button of an
  // exclusive group be unchecked directly, which makes clearing a case of its own.
  wnd.CheckRadioButton(1018, 1021, 0);
  EXPECT_EQ(0, wnd.GetCheckedRadioButton(1018, 1021));
}

TEST_F(QtWindowTest, ControlStateTextAndProgress) {
  wnd.ShowControl(1004, true);
  wnd.EnableControl(1018, false);
  wnd.SetControlText(1, "最小化到托盘");
  wnd.SetControlText(1001, "/home/user/Hollin/Tremark/");
  EXPECT_FALSE(wnd.Control(1004)->isHidden());
  EXPECT_FALSE(wnd.Control(1018)->isEnabled());
  EXPECT_EQ("最小化到托盘", wnd.GetControlText(1));
  EXPECT_EQ("/home/user/Hollin/Tremark/", wnd.GetControlText(1001));
  auto* pBar = qobject_cast<QProgressBar*>(wnd.Control(1007));
  wnd.SetProgressRange(1007, 0, 100);
  // The pairs run in order on one bar. QProgressBar ignores a value outside its range, so after
  // 100 a plain setValue(-5) would leave 100; the expected 0 requires the position to be clamped
  // first.
  for (auto [nPos, nShown] : {std::pair{40, 40}, {100, 100}, {130, 100}, {-5, 0}}) {
    wnd.SetProgressPos(1007, nPos);
    EXPECT_EQ(nShown, pBar->value()) << nPos;
  }
  // Unknown ids are ignored.
  wnd.ShowControl(4242, true);
  wnd.SetControlText(4242, "x");
  // 1001 exists but is a line edit, so a control of the wrong kind must be tolerated just like an
  // unknown id.
  wnd.SetProgressPos(1001, 5);
}

TEST_F(QtWindowTest, EnterEscapeCloseBoxMinimiseAndButtonsReachTheDialog) {
  RunDialog(wnd, ev, [&] {
    ASSERT_TRUE(wnd.Widget().isVisible());
    // Enter in the directory field presses the default button.
    wnd.Control(1001)->setFocus();
    QTest::keyClick(wnd.Control(1001), Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return ev.Has("OnOK"); }));
    QTest::keyClick(&wnd.Widget(), Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return ev.Count("OnCancel") == 1; }));
    // The close box asks; the window stays.
    EXPECT_FALSE(wnd.Widget().close());
    ASSERT_TRUE(WaitFor([&] { return ev.Count("OnCancel") == 2; }));
    EXPECT_TRUE(wnd.Widget().isVisible());
    QTest::mouseClick(wnd.Control(1010), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return ev.Has("OnBrowse"); }));
    QTest::mouseClick(wnd.Control(1), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return ev.Count("OnOK") == 2; }));

    // The window's own minimise is no title-bar minimise.
    wnd.ShowWindow(ShowCmd::Minimize);
    EXPECT_TRUE(wnd.Widget().isMinimized());
    QCoreApplication::processEvents();  // the platform's own report of that state
    wnd.ShowWindow(ShowCmd::Normal);
    EXPECT_FALSE(wnd.Widget().isMinimized());
    QCoreApplication::processEvents();
    EXPECT_FALSE(ev.Has("OnMinimized"));
    // The window system minimises, as the title bar's button does.
    wnd.Widget().windowHandle()->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(WaitFor([&] { return ev.Has("OnMinimized"); }));
    EXPECT_EQ(1, ev.Count("OnMinimized")) << ::testing::PrintToString(ev.m_events);
    wnd.ShowWindow(ShowCmd::Normal);
  });
  EXPECT_EQ("OnInitDialog", ev.m_events.front());
  EXPECT_EQ("OnDestroy", ev.m_events.back());
}

TEST_F(QtWindowTest, AboutEntryInTheContextMenuAndTheAboutBox) {
  wnd.AddAboutMenuItem(kIdmAboutBox, "关于 Veltroy(&A)...");
  ASSERT_NE(nullptr, wnd.AboutAction());
  EXPECT_EQ(Qt::ActionsContextMenu, wnd.Widget().contextMenuPolicy());
  EXPECT_EQ("关于 Veltroy(&A)...", wnd.AboutAction()->text().toStdString());
  RunDialog(wnd, ev, [&] {
    wnd.AboutAction()->trigger();
    ASSERT_TRUE(WaitFor([&] { return ev.Has("OnAboutChosen"); }));

    bool bChecked = false;
    wnd.Loop().StartTimer(10, false, [&] {
      auto* pBox = OpenWidget<CAboutBox>();
      ASSERT_NE(nullptr, pBox);
      EXPECT_EQ("关于 Veltroy", pBox->windowTitle().toStdString());
      const DialogUnits u = MeasureDialogUnits(pBox->font());
      EXPECT_EQ(QSize(u.X(268), u.Y(53)), pBox->size());
      std::vector<std::string> texts;
      for (QLabel* pLabel : pBox->findChildren<QLabel*>())
        if (!pLabel->text().isEmpty()) texts.push_back(pLabel->text().toStdString());
      EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "Veltroy 1.0 版"));
      auto* pInfo = qobject_cast<QLabel*>(pBox->Control(kIdAboutInfo));
      ASSERT_NE(nullptr, pInfo);
      EXPECT_EQ("特马克游戏中心(PID=5356 GID=13 CID=48)", pInfo->text().toStdString());
      EXPECT_EQ(u.ToPixels(39, 38, 222, 8).left, pInfo->x());
      auto* pOk = qobject_cast<QPushButton*>(pBox->Control(kIdOk));
      ASSERT_NE(nullptr, pOk);
      EXPECT_EQ("确定", pOk->text().toStdString());
      EXPECT_TRUE(pOk->isDefault());
      bChecked = true;
      QTest::keyClick(pOk, Qt::Key_Return);
    });
    wnd.ShowAboutBox("特马克游戏中心(PID=5356 GID=13 CID=48)");
    EXPECT_TRUE(bChecked);
  });
}

TEST_F(QtWindowTest, RightClickOnThePanelOrTheDialogOffersTheAboutEntry) {
  wnd.AddAboutMenuItem(kIdmAboutBox, "关于 Veltroy(&A)...");
  RunDialog(wnd, ev, [&] {
    // Two entries for the two right clicks made in the loop.
    test::CMenuAnswerer menus({"", ""});
    for (int nId : {kIdWebPanel, kIdCarrierLabel}) {
      QWidget* pWidget = wnd.Control(nId);
      // The mouse is over a scroll area's viewport, not the area itself.
      if (auto* pArea = qobject_cast<QAbstractScrollArea*>(pWidget)) pWidget = pArea->viewport();
      QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), pWidget->mapToGlobal(QPoint(5, 5)));
      // sendEvent delivers before it returns, so both menus have been recorded by the time they
      // are counted. The event goes to the child, and the entry belongs to the dialog, so it has
      // to travel up to the parent.
      QApplication::sendEvent(pWidget, &event);
    }
    ASSERT_EQ(2u, menus.Seen().size());
    for (const auto& items : menus.Seen()) {
      EXPECT_NE(items.end(), std::find(items.begin(), items.end(), "关于 Veltroy(&A)..."));
    }
  });
}

// nDefault is the button Enter would press and answer is the one actually pressed; nResult must
// follow answer. In the first case No is the default, Yes is pressed and kIdYes comes back. The
// AbortRetryIgnore rows leave texts and strDefault empty because the test does not read them
// there.
struct BoxCase {
  MsgButtons buttons;
  MsgIcon icon;
  int nDefault;
  QMessageBox::StandardButton answer;
  std::vector<std::string> texts;  // translated standard buttons, in order
  std::string strDefault;
  QMessageBox::Icon qIcon;
  int nResult;
};

TEST_F(QtWindowTest, MessageBoxesShowTheirButtonsDefaultsAndAnswers) {
  const BoxCase cases[] = {
      {MsgButtons::YesNo,
       MsgIcon::Question,
       kIdNo,
       QMessageBox::Yes,
       {"是(&Y)", "否(&N)"},
       "否(&N)",
       QMessageBox::Question,
       kIdYes},
      {MsgButtons::YesNo,
       MsgIcon::Question,
       kIdNo,
       QMessageBox::No,
       {"是(&Y)", "否(&N)"},
       "否(&N)",
       QMessageBox::Question,
       kIdNo},
      {MsgButtons::AbortRetryIgnore,
       MsgIcon::Error,
       kIdRetry,
       QMessageBox::Ignore,
       {},
       "",
       QMessageBox::Critical,
       kIdIgnore},
      {MsgButtons::AbortRetryIgnore,
       MsgIcon::Error,
       kIdRetry,
       QMessageBox::Abort,
       {},
       "",
       QMessageBox::Critical,
       kIdAbort},
      {MsgButtons::Ok, MsgIcon::Warning, kIdOk, QMessageBox::Ok, {"确定"}, "确定", QMessageBox::Warning, kIdOk},
  };
  RunDialog(wnd, ev, [&] {
    for (const BoxCase& c : cases) {
      SCOPED_TRACE(int(c.nResult));
      // A fresh answerer for each case keeps Seen()[0] the box of this case.
      CBoxAnswerer answerer({c.answer});
      const int nResult = wnd.MessageBox("安装尚未完成，您确定要退出安装程序？", "退出", c.buttons, c.icon, c.nDefault);
      EXPECT_EQ(c.nResult, nResult);
      ASSERT_EQ(1u, answerer.Seen().size());
      const auto& seen = answerer.Seen()[0];
      EXPECT_EQ("退出", seen.caption.toStdString());
      EXPECT_EQ("安装尚未完成，您确定要退出安装程序？", seen.text.toStdString());
      EXPECT_EQ(c.qIcon, seen.icon);
      if (c.buttons == MsgButtons::AbortRetryIgnore) {
        // Translations differ in wording; the default is Retry's button.
        ASSERT_EQ(3u, seen.buttons.size());
        EXPECT_EQ(QMessageBox::tr("Retry").isEmpty(), false);
        EXPECT_TRUE(seen.defaultButton.contains(QStringLiteral("重试"))) << seen.defaultButton.toStdString();
      } else {
        std::vector<std::string> texts;
        // The list is compared as a whole, so the order of the buttons counts as well as their
        // wording.
        for (const QString& s : seen.buttons) texts.push_back(s.toStdString());
        EXPECT_EQ(c.texts, texts);
        EXPECT_EQ(c.strDefault, seen.defaultButton.toStdString());
      }
    }
  });
}

TEST_F(QtWindowTest, BoxOfAHiddenOrMinimisedDialogStandsAlone) {
  RunDialog(wnd, ev, [&] {
    // Starts as the window, not null, so that the first null check proves m_onOpen ran and saw a
    // box without a parent.
    QWidget* pParent = &wnd.Widget();
    CBoxAnswerer answerer;
    answerer.m_onOpen = [&](QMessageBox& box) {
      pParent = box.parentWidget();
      EXPECT_TRUE(box.isVisible());
    };
    wnd.ShowWindow(ShowCmd::Hide);
    EXPECT_EQ(kIdOk,
              wnd.MessageBox("网络错误(10061)，请检查您的网络。", "setup", MsgButtons::Ok, MsgIcon::Warning, kIdOk));
    EXPECT_EQ(nullptr, pParent);
    wnd.ShowWindow(ShowCmd::Normal);
    wnd.MessageBox("x", "setup", MsgButtons::Ok, MsgIcon::Warning, kIdOk);
    // The counterpart of the two null cases: while the dialog is on screen, the box belongs to it.
    EXPECT_EQ(&wnd.Widget(), pParent);
    wnd.ShowWindow(ShowCmd::Minimize);
    wnd.MessageBox("x", "setup", MsgButtons::Ok, MsgIcon::Warning, kIdOk);
    EXPECT_EQ(nullptr, pParent);
  });
}

TEST_F(QtWindowTest, AbortRetryIgnoreBoxIgnoresEscape) {
  RunDialog(wnd, ev, [&] {
    CBoxAnswerer answerer({QMessageBox::Retry});
    // Both ways out without a choice are tried while the box is open. Qt can take a button with
    // the reject role, such as Abort, as the answer to Escape, so the box has to refuse the key
    // and close() itself; only the Retry that follows ends it.
    answerer.m_onOpen = [](QMessageBox& box) {
      QTest::keyClick(&box, Qt::Key_Escape);
      EXPECT_TRUE(box.isVisible());
      EXPECT_FALSE(box.close());
    };
    EXPECT_EQ(kIdRetry, wnd.MessageBox("x", "错误", MsgButtons::AbortRetryIgnore, MsgIcon::Error, kIdRetry));
  });
}

TEST_F(QtWindowTest, QuitWhileABoxIsOpenClosesItWithTheHarmlessAnswer) {
  int nResult = -1;
  const int nCode = RunDialog(
      wnd, ev,
      [&] {
        // Started before the blocking call so that it fires inside the box's loop. PostQuit(3)
        // closes the box, MessageBox returns kIdNo, body ends, and RunDialog then posts 5, which
        // comes too late to replace the 3.
        wnd.Loop().StartTimer(20, false, [&] { wnd.PostQuit(3); });
        nResult = wnd.MessageBox("q", "退出", MsgButtons::YesNo, MsgIcon::Question, kIdNo);
        EXPECT_EQ(nullptr, OpenWidget<QMessageBox>());
      },
      5);
  EXPECT_EQ(kIdNo, nResult);
  EXPECT_EQ(3, nCode) << "the first quit code wins";
}

TEST_F(QtWindowTest, FolderBrowserStartsAtTheTopWithItsTitle) {
  RunDialog(wnd, ev, [&] {
    // Differs from the root where the browser starts, so the returned path must come from the
    // choice made in the dialog.
    const QString tmp = QDir::tempPath();
    wnd.Loop().StartTimer(20, false, [&] {
      auto* pDialog = OpenWidget<QFileDialog>();
      ASSERT_NE(nullptr, pDialog);
      EXPECT_EQ("请选择 特马克游戏中心 安装目录", pDialog->windowTitle().toStdString());
      EXPECT_EQ(QDir::rootPath(), pDialog->directory().absolutePath());
      EXPECT_EQ(QFileDialog::Directory, pDialog->fileMode());
      pDialog->setDirectory(tmp);
      // accept is not public in QFileDialog, so it is invoked by name through the meta-object.
      QMetaObject::invokeMethod(pDialog, "accept");
    });
    auto chosen = wnd.BrowseForFolder("请选择 特马克游戏中心 安装目录");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(QDir(tmp).absolutePath().toStdString(), *chosen);

    // Cancelling must give no value at all, which callers can tell apart from a chosen path.
    wnd.Loop().StartTimer(20, false, [&] {
      if (auto* pDialog = OpenWidget<QFileDialog>()) QMetaObject::invokeMethod(pDialog, "reject");
    });
    EXPECT_FALSE(wnd.BrowseForFolder("t").has_value());
  });
}

TEST_F(QtWindowTest, TrayIconOnlyWhereTheDesktopHasATray) {
  // Offscreen there is no tray: the dialog logic then minimises instead.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(wnd.TrayAdd(kIconId, "特马克游戏中心 安装程序"));
  EXPECT_EQ(nullptr, wnd.TrayIcon(kIconId));
  EXPECT_FALSE(wnd.TrayDelete(kIconId));
  // The override makes the tray branch testable on a platform without a tray: add, look up and
  // delete now succeed, where the same calls failed just above.
  wnd.SetTrayAvailableOverride(true);
  EXPECT_TRUE(wnd.TrayAdd(kIconId, "特马克游戏中心 安装程序"));
  ASSERT_NE(nullptr, wnd.TrayIcon(kIconId));
  EXPECT_EQ("特马克游戏中心 安装程序", wnd.TrayIcon(kIconId)->toolTip().toStdString());
  EXPECT_TRUE(wnd.TrayDelete(kIconId));
  EXPECT_EQ(nullptr, wnd.TrayIcon(kIconId));
}

TEST_F(QtWindowTest, TimersPostQuitAndTheModalRun) {
  ev.m_onEvent = [&](const std::string& s) {
    // The third tick ends the run. The timer is killed before the quit is posted, so no further
    // tick can raise the count above 3.
    if (s == "OnTimer:1001" && ev.Count(s) == 3) {
      wnd.KillTimer(1001);
      wnd.PostQuit(-1);
    }
  };
  bool bHiddenAtInit = false;
  ev.m_onInit = [&] {
    bHiddenAtInit = !wnd.Widget().isVisible();
    wnd.SetTimer(1001, 5);
    wnd.SetTimer(7, 100000);  // killed by the end of the run
  };
  // The -1 given to PostQuit comes back unchanged, so a negative code is a valid result of the
  // run.
  EXPECT_EQ(-1, wnd.DoModal(ev));
  EXPECT_TRUE(bHiddenAtInit) << "OnInitDialog runs before the window shows";
  EXPECT_EQ(3, ev.Count("OnTimer:1001"));
  EXPECT_EQ("OnDestroy", ev.m_events.back());
  EXPECT_FALSE(wnd.Widget().isVisible());
  // The test kills 1001 itself but not 7, whose 100 seconds have not passed. A count of 0
  // therefore shows that ending the run removes the timers that are left.
  EXPECT_EQ(0u, loop.TimerCount());
}

}  // namespace
}  // namespace veltroy::qt
