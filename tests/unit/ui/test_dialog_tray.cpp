// The notification-area icon of a running install.
#include "dialog_fixture.h"

namespace veltroy {
namespace {

class TrayTest : public DialogTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Init());
    wnd.SetControlText(kIdInstallDir, home.Under("G"));
    dlg->OnOK();
    ASSERT_TRUE(DlgAccess::Installing(*dlg));
  }
};

TEST_F(TrayTest, RecordAndRestore) {
  dlg->OnOK();
  EXPECT_EQ(DlgAccess::Nid(*dlg).cbSize, 88u);
  EXPECT_EQ(DlgAccess::Nid(*dlg).uId, kIconId);
  EXPECT_EQ(DlgAccess::Nid(*dlg).uFlags, 7u);
  EXPECT_EQ(DlgAccess::Nid(*dlg).uCallbackMessage, 1025u);
  EXPECT_EQ(DlgAccess::Nid(*dlg).szTip, "特马克游戏中心 安装程序");
  EXPECT_EQ(wnd.m_tray[kIconId], "特马克游戏中心 安装程序");
  EXPECT_EQ(wnd.m_lastShow, ShowCmd::Hide);

  EXPECT_EQ(dlg->OnTrayNotify(129, kWmLButtonUp), 1);
  EXPECT_EQ(wnd.m_tray.count(kIconId), 1u);
  EXPECT_EQ(dlg->OnTrayNotify(kIconId, 0x0200), 0);  // a mouse move: nothing
  EXPECT_EQ(dlg->OnTrayNotify(kIconId, kWmLButtonUp), 0);
  EXPECT_TRUE(wnd.m_tray.empty());
  EXPECT_EQ(wnd.m_lastShow, ShowCmd::Normal);
  EXPECT_TRUE(DlgAccess::Installing(*dlg));  // restoring changes nothing else
  EXPECT_EQ(wnd.Text(kIdOkButton), "最小化到托盘");

  // A second press fills a fresh record and adds the icon again.
  DlgAccess::Nid(*dlg).szTip = "stale";
  size_t nSteps = wnd.m_navigations.size();
  dlg->OnOK();
  EXPECT_EQ(wnd.m_tray[kIconId], "特马克游戏中心 安装程序");
  EXPECT_EQ(wnd.CallsStartingWith("TrayAdd").size(), 2u);
  EXPECT_EQ(wnd.m_navigations.size(), nSteps + 1);
}

TEST_F(TrayTest, MenuQuitAsksFirst) {
  dlg->OnOK();
  wnd.m_menuAnswers = {kIdCancelButton, kIdCancelButton, 0};
  wnd.m_boxAnswers = {kIdNo, kIdYes};

  EXPECT_EQ(dlg->OnTrayNotify(kIconId, kWmRButtonUp), 0);
  ASSERT_EQ(wnd.m_menus.size(), 1u);
  ASSERT_EQ(wnd.m_menus[0].size(), 1u);
  EXPECT_EQ(wnd.m_menus[0][0].nCommand, 2u);
  EXPECT_EQ(wnd.m_menus[0][0].strText, "退出");
  // No: the icon stays and the dialog stays hidden.
  EXPECT_EQ(wnd.m_boxes.back().strText, "安装尚未完成，您确定要退出安装程序？");
  EXPECT_EQ(wnd.m_tray.count(kIconId), 1u);
  EXPECT_EQ(wnd.m_lastShow, ShowCmd::Hide);
  EXPECT_FALSE(DlgAccess::Closing(*dlg));

  // Yes: closing begins; the icon goes with the window.
  dlg->OnTrayNotify(kIconId, kWmRButtonUp);
  EXPECT_TRUE(DlgAccess::Closing(*dlg));
  EXPECT_TRUE(wnd.TimerActive(kClosingTimer));
  ASSERT_TRUE(wnd.FireTimer(kClosingTimer));
  EXPECT_EQ(wnd.m_quitCode, 1);  // the install is left incomplete
  dlg->OnDestroy();
  EXPECT_TRUE(wnd.m_tray.empty());

  // Nothing chosen: no question.
  size_t nBoxes = wnd.m_boxes.size();
  dlg->OnTrayNotify(kIconId, kWmRButtonUp);
  EXPECT_EQ(wnd.m_boxes.size(), nBoxes);
}

TEST_F(TrayTest, WithoutATrayTheWindowIsMinimised) {
  wnd.m_bTrayAvailable = false;
  dlg->OnOK();
  EXPECT_EQ(wnd.m_lastShow, ShowCmd::Minimize);
  EXPECT_NE(wnd.m_navigations.back().find("&step=5&"), std::string::npos);
}

TEST_F(TrayTest, LongTipIsCutAtACharacter) {
  config.Set(115, std::string(30, 'x') + "中文名字很长的产品名称");
  ASSERT_TRUE(Init());
  dlg->MinimizeToTray();
  const std::string& strTip = DlgAccess::Nid(*dlg).szTip;
  EXPECT_LE(strTip.size(), 63u);
  EXPECT_GE(strTip.size(), 61u);
  // Ends on a whole character: the next byte of the full text starts one.
  std::string strFull = app->m_strProductName + " 安装程序";
  EXPECT_EQ(strFull.compare(0, strTip.size(), strTip), 0);
  EXPECT_NE(static_cast<unsigned char>(strFull[strTip.size()]) & 0xC0, 0x80);
}

}  // namespace
}  // namespace veltroy
