// The Windows face against the real system: dialog 102 as the resource
// script lays it out, the font, message boxes (style, answers, nested loop,
// quit), the commands that reach the dialog logic, timers and the tray tip.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frontend/win32/dialog_template.h"
#include "frontend/win32/message_box.h"
#include "frontend/win32/resource_ids.h"
#include "frontend/win32/win32_api.h"
#include "frontend/win32/win32_face.h"
#include "frontend/win32/win32_window.h"
#include "platform/win32_text.h"
#include "support/loop_wait.h"
#include "ui/dialog_ids.h"

namespace veltroy::win32 {
namespace {

using veltroy::testing::WaitFor;

std::wstring ClassOf(HWND hwnd) {
  wchar_t sz[64] = {};
  GetClassNameW(hwnd, sz, 64);
  return sz;
}

std::wstring TextOf(HWND hwnd) {
  wchar_t sz[256] = {};
  GetWindowTextW(hwnd, sz, 256);
  return sz;
}

LONG_PTR StyleOf(HWND hwnd) { return GetWindowLongPtrW(hwnd, GWL_STYLE); }

class Win32Face : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_face.Ready()); }
  IEventLoop& Loop() { return m_face.Loop(); }
  CWin32Face m_face;
};

struct ControlRow {
  int nId;
  const wchar_t* pszClass;
  const wchar_t* pszText;
  int x, y, cx, cy;
  bool bVisible;
  LONG_PTR nStyle;  // bits that must be set
};

TEST_F(Win32Face, DialogIsTemplate102WithEveryControl) {
  CWin32Window wnd(Loop());
  HWND hDlg = wnd.Window();
  ASSERT_NE(hDlg, nullptr);
  const ControlRow rows[] = {
      {1015, L"VeltroyWebPanel", L"", 0, 0, 420, 198, true, 0},
      {2, L"Button", L"退出", 362, 227, 58, 14, false, 0},
      {1004, L"Static", L"正在下载安装，请稍侯...", 5, 223, 99, 8, false, 0},
      {1006, L"Static", L"安装目录:", 7, 223, 36, 8, true, 0},
      {1007, L"msctls_progress32", L"", 103, 222, 186, 10, false, PBS_SMOOTH},
      {1011, L"Static", L"File Size", 291, 223, 26, 8, false, SS_RIGHT},
      {1017, L"Static", L"运营商选择：", 6, 203, 58, 8, true, 0},
      {1, L"Button", L"安装", 339, 219, 68, 16, true, BS_DEFPUSHBUTTON},
      {1001, L"Edit", L"", 48, 221, 222, 13, true, ES_AUTOHSCROLL},
      {1010, L"Button", L"...", 270, 220, 16, 13, true, 0},
      {1018, L"Button", L"自动", 65, 203, 31, 10, true, BS_AUTORADIOBUTTON | WS_GROUP},
      {1019, L"Button", L"联通", 100, 203, 31, 10, true, BS_AUTORADIOBUTTON},
      {1020, L"Button", L"电信", 140, 203, 31, 10, true, BS_AUTORADIOBUTTON},
      {1021, L"Button", L"其他", 178, 203, 31, 10, true, BS_AUTORADIOBUTTON},
  };
  std::vector<int> order;
  for (const ControlRow& row : rows) {
    SCOPED_TRACE(row.nId);
    order.push_back(row.nId);
    HWND hCtl = wnd.Control(row.nId);
    ASSERT_NE(hCtl, nullptr);
    EXPECT_EQ(_wcsicmp(ClassOf(hCtl).c_str(), row.pszClass), 0) << Narrow(ClassOf(hCtl));
    EXPECT_EQ(TextOf(hCtl), row.pszText);
    EXPECT_EQ((StyleOf(hCtl) & WS_VISIBLE) != 0, row.bVisible);
    EXPECT_EQ(StyleOf(hCtl) & row.nStyle, row.nStyle);
    // The dialog maps position and size each on its own.
    RECT rc{row.x, row.y, row.cx, row.cy};
    ASSERT_TRUE(MapDialogRect(hDlg, &rc));
    EXPECT_EQ(wnd.GetControlRect(row.nId), (Rect{rc.left, rc.top, rc.left + rc.right, rc.top + rc.bottom}));
  }
  // Tab order is template order; the dialog's own text goes through UTF-8.
  EXPECT_EQ(wnd.ChildControls(), order);
  // A dialog draws a bordered edit with the sunken edge.
  EXPECT_TRUE((StyleOf(wnd.Control(kIdInstallDir)) & WS_BORDER) ||
              (GetWindowLongPtrW(wnd.Control(kIdInstallDir), GWL_EXSTYLE) & WS_EX_CLIENTEDGE));
  EXPECT_EQ(wnd.GetControlText(kIdStatus), "正在下载安装，请稍侯...");
  EXPECT_EQ(LOWORD(SendMessageW(hDlg, DM_GETDEFID, 0, 0)), IDOK);

  EXPECT_EQ(TextOf(hDlg), L"安装");
  const LONG_PTR nStyle = StyleOf(hDlg);
  EXPECT_TRUE(nStyle & WS_MINIMIZEBOX);
  EXPECT_TRUE(nStyle & WS_SYSMENU);
  EXPECT_FALSE(nStyle & WS_MAXIMIZEBOX);
  EXPECT_FALSE(nStyle & WS_THICKFRAME);
  EXPECT_TRUE(GetWindowLongPtrW(hDlg, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  RECT rcSize{0, 0, 420, 242}, rcClient{};
  MapDialogRect(hDlg, &rcSize);
  GetClientRect(hDlg, &rcClient);
  EXPECT_EQ(rcClient.right, rcSize.right);
  EXPECT_EQ(rcClient.bottom, rcSize.bottom);
}

TEST_F(Win32Face, DialogFontIsSongtiOrAChineseFaceOfTheSystem) {
  CWin32Window wnd(Loop());
  ASSERT_NE(wnd.Window(), nullptr);
  const std::wstring face = DialogFaceName();
  if (FontFaceInstalled(L"宋体"))
    EXPECT_EQ(face, L"宋体");
  else
    EXPECT_TRUE(FontFaceInstalled(face)) << Narrow(face);
  LOGFONTW lf{};
  auto hFont = reinterpret_cast<HFONT>(SendMessageW(wnd.Window(), WM_GETFONT, 0, 0));
  ASSERT_NE(hFont, nullptr);
  ASSERT_GT(GetObjectW(hFont, sizeof lf, &lf), 0);
  EXPECT_EQ(std::wstring(lf.lfFaceName), face);
}

TEST(DialogTemplate, FontFaceReplacedAndTruncatedTemplatesRefused) {
  HMODULE hModule = GetModuleHandleW(nullptr);
  HRSRC hInfo = FindResourceW(hModule, MAKEINTRESOURCEW(IDD_SETUP), MAKEINTRESOURCEW(5));
  ASSERT_NE(hInfo, nullptr);
  const auto* pData = static_cast<const BYTE*>(LockResource(LoadResource(hModule, hInfo)));
  std::span<const BYTE> tpl(pData, SizeofResource(hModule, hInfo));
  // A longer name moves the controls; they stay whole (the dialog above is
  // made from a patched template too).
  const std::vector<BYTE> patched = WithFontFace(tpl, L"A much longer font face name");
  ASSERT_FALSE(patched.empty());
  HWND hDlg = CreateDialogIndirectParamW(
      hModule, reinterpret_cast<LPCDLGTEMPLATEW>(patched.data()), nullptr,
      [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
  ASSERT_NE(hDlg, nullptr);
  EXPECT_EQ(TextOf(GetDlgItem(hDlg, kIdCarrierOther)), L"其他");
  DestroyWindow(hDlg);
  // Every cut before the end of the font face (header, menu, class, the
  // caption "安装", the font and "宋体": 48 bytes) is refused rather than
  // read past.
  for (size_t n = 0; n < 48; ++n) EXPECT_TRUE(WithFontFace(tpl.first(n), L"x").empty()) << n;
}

TEST(MessageBoxStyle, ButtonsIconsAndDefaultButton) {
  struct Row {
    MsgButtons buttons;
    MsgIcon icon;
    int nDefault;
    UINT uExpected;
  };
  const Row rows[] = {
      {MsgButtons::YesNo, MsgIcon::Question, kIdNo, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2},
      {MsgButtons::YesNo, MsgIcon::Question, kIdYes, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1},
      {MsgButtons::Ok, MsgIcon::None, kIdOk, MB_OK},
      {MsgButtons::Ok, MsgIcon::Warning, kIdOk, MB_OK | MB_ICONWARNING},
      {MsgButtons::AbortRetryIgnore, MsgIcon::Error, kIdRetry, MB_ABORTRETRYIGNORE | MB_ICONERROR | MB_DEFBUTTON2},
      {MsgButtons::AbortRetryIgnore, MsgIcon::Information, kIdIgnore,
       MB_ABORTRETRYIGNORE | MB_ICONINFORMATION | MB_DEFBUTTON3},
      {MsgButtons::RetryCancel, MsgIcon::Warning, kIdRetry, MB_RETRYCANCEL | MB_ICONWARNING | MB_DEFBUTTON1},
      {MsgButtons::YesNo, MsgIcon::None, kIdOk, MB_YESNO},  // not one of its answers: the first
  };
  for (const Row& row : rows) EXPECT_EQ(MessageBoxStyle(row.buttons, row.icon, row.nDefault), row.uExpected);
  EXPECT_EQ(NeutralAnswer(MsgButtons::YesNo), kIdNo);
  EXPECT_EQ(NeutralAnswer(MsgButtons::AbortRetryIgnore), kIdAbort);
  EXPECT_EQ(NeutralAnswer(MsgButtons::Ok), kIdOk);
}

// The message box's static text (id 0xFFFF) and default button.
struct BoxSeen {
  std::wstring strText;
  int nDefault = 0;
};

TEST_F(Win32Face, BoxShowsItsTextsKeepsTheLoopServedAndAnswers) {
  CWin32Window wnd(Loop());
  BoxSeen seen;
  int nTicks = 0;
  bool bPostedRan = false;
  // While the box is open, loop work runs: a posted call, and a timer that
  // finds the box by its caption and answers Yes once it has seen enough.
  Loop().Post([&] { bPostedRan = true; });
  const IEventLoop::TimerId timer = Loop().StartTimer(20, true, [&] {
    ++nTicks;
    HWND hBox = FindWindowW(L"#32770", L"退出");
    if (!hBox || !bPostedRan || nTicks < 3) return;
    seen.strText = TextOf(GetDlgItem(hBox, 0xFFFF));
    for (int nId : {IDYES, IDNO}) {
      if ((GetWindowLongPtrW(GetDlgItem(hBox, nId), GWL_STYLE) & 0x0F) == BS_DEFPUSHBUTTON) seen.nDefault = nId;
    }
    PostMessageW(hBox, WM_COMMAND, IDYES, 0);
  });
  const int nAnswer =
      wnd.MessageBox("安装尚未完成，您确定要退出安装程序？", "退出", MsgButtons::YesNo, MsgIcon::Question, kIdNo);
  Loop().KillTimer(timer);
  EXPECT_EQ(nAnswer, kIdYes);
  EXPECT_EQ(seen.strText, L"安装尚未完成，您确定要退出安装程序？");
  EXPECT_EQ(seen.nDefault, IDNO);
  EXPECT_TRUE(bPostedRan);
}

TEST_F(Win32Face, QuitClosesAnOpenBoxWithTheNeutralAnswer) {
  CWin32Window wnd(Loop());
  const IEventLoop::TimerId timer = Loop().StartTimer(20, true, [&] {
    if (FindWindowW(L"#32770", L"提示")) Loop().Quit(0);
  });
  const int nAnswer = wnd.MessageBox("目录已经存在，是否覆盖！", "提示", MsgButtons::YesNo, MsgIcon::Question, kIdYes);
  Loop().KillTimer(timer);
  EXPECT_EQ(nAnswer, kIdNo);
  EXPECT_EQ(FindWindowW(L"#32770", L"提示"), nullptr);
}

// Records what reaches the dialog logic; runs a script of steps, each once
// the previous one's event has arrived.
class CScriptedEvents : public IWindowEvents {
 public:
  CScriptedEvents(CWin32Window& wnd, std::vector<std::function<void()>> steps)
      : m_wnd(wnd), m_steps(std::move(steps)) {}
  bool OnInitDialog() override {
    Record("init");
    return true;
  }
  void OnOK() override { Record("ok"); }
  void OnCancel() override { Record("cancel"); }
  void OnBrowse() override { Record("browse"); }
  void OnAboutChosen() override { Record("about"); }
  void OnMinimized() override { Record(std::string("minimized") + (IsIconic(m_wnd.Window()) ? " iconic" : "")); }
  void OnTrayClick(unsigned nIconId, TrayClick click) override {
    Record("tray " + std::to_string(nIconId) + (click == TrayClick::kLeft ? " left" : " right"));
  }
  void OnNavigateComplete2(const std::string& strUrl) override { Record("loaded " + strUrl); }
  void OnTimer(unsigned nId) override {
    m_wnd.KillTimer(nId);
    Record("timer " + std::to_string(nId));
  }
  void OnDestroy() override { m_events.push_back("destroy"); }

  std::vector<std::string> m_events;

 private:
  void Record(std::string strEvent) {
    m_events.push_back(std::move(strEvent));
    if (m_nNext < m_steps.size()) {
      // Through the loop: a step may itself wait for window messages.
      std::function<void()> step = m_steps[m_nNext++];
      m_wnd.Loop().Post(step);
    }
  }
  CWin32Window& m_wnd;
  std::vector<std::function<void()>> m_steps;
  size_t m_nNext = 0;
};

TEST_F(Win32Face, KeysButtonsMenusAndTheTrayReachTheDialogLogic) {
  CWin32Window wnd(Loop());
  HWND hDlg = wnd.Window();
  HWND hEdit = wnd.Control(kIdInstallDir);
  ASSERT_NE(hEdit, nullptr);
  CScriptedEvents events(wnd, {
                                  [&] {
                                    wnd.AddAboutMenuItem(kIdmAboutBox, "关于 Veltroy(&A)...");
                                    SetFocus(hEdit);
                                    PostMessageW(hEdit, WM_KEYDOWN, VK_RETURN, 0);
                                  },
                                  [&] { PostMessageW(hEdit, WM_KEYDOWN, VK_ESCAPE, 0); },
                                  [&] { PostMessageW(hDlg, WM_CLOSE, 0, 0); },
                                  [&] { SendMessageW(wnd.Control(kIdBrowse), BM_CLICK, 0, 0); },
                                  [&] { PostMessageW(hDlg, WM_SYSCOMMAND, kIdmAboutBox, 0); },
                                  [&] { PostMessageW(hDlg, WM_SYSCOMMAND, SC_MINIMIZE, 0); },
                                  [&] {
                                    wnd.ShowWindow(ShowCmd::Normal);
                                    PostMessageW(hDlg, kTrayCallback, kIconId, WM_LBUTTONUP);
                                  },
                                  [&] { wnd.SetTimer(kClosingTimer, 20); },
                                  [&] { wnd.PostQuit(7); },
                              });
  EXPECT_EQ(wnd.DoModal(events), 7);
  const std::vector<std::string> expected = {"init",       "ok",     "cancel",           "cancel",
                                             "browse",     "about",  "minimized iconic", "tray 128 left",
                                             "timer 1001", "destroy"};
  EXPECT_EQ(events.m_events, expected);
  wchar_t szItem[64] = {};
  GetMenuStringW(GetSystemMenu(hDlg, FALSE), kIdmAboutBox, szItem, 64, MF_BYCOMMAND);
  EXPECT_STREQ(szItem, L"关于 Veltroy(&A)...");
}

TEST_F(Win32Face, ControlsFollowTheDialogLogic) {
  CWin32Window wnd(Loop());
  wnd.CheckRadioButton(kIdCarrierAuto, kIdCarrierOther, kIdCarrierTelecom);
  EXPECT_EQ(wnd.GetCheckedRadioButton(kIdCarrierAuto, kIdCarrierOther), kIdCarrierTelecom);
  wnd.CheckRadioButton(kIdCarrierAuto, kIdCarrierOther, 0);
  EXPECT_EQ(wnd.GetCheckedRadioButton(kIdCarrierAuto, kIdCarrierOther), 0);
  // The folder field shows and takes Windows paths; the dialog logic's are
  // '/'-separated.
  wnd.SetControlText(kIdInstallDir, "D:/游戏/Tremark/");
  wchar_t szShown[64] = {};
  GetWindowTextW(wnd.Control(kIdInstallDir), szShown, 64);
  EXPECT_STREQ(szShown, L"D:\\游戏\\Tremark\\");
  EXPECT_EQ(wnd.GetControlText(kIdInstallDir), "D:/游戏/Tremark/");
  SetWindowTextW(wnd.Control(kIdInstallDir), L"E:\\Games\\Tremark");
  EXPECT_EQ(wnd.GetControlText(kIdInstallDir), "E:/Games/Tremark");
  // Other texts show the paths in them the same way.
  wnd.SetControlText(kIdStatus, "无法写入 D:/游戏/a.dat");
  GetWindowTextW(wnd.Control(kIdStatus), szShown, 64);
  EXPECT_STREQ(szShown, L"无法写入 D:\\游戏\\a.dat");
  wnd.SetProgressRange(kIdProgress, 0, 100);
  wnd.SetProgressPos(kIdProgress, 140);  // clamped, as the control does
  EXPECT_EQ(SendMessageW(wnd.Control(kIdProgress), PBM_GETPOS, 0, 0), 100);
  wnd.ShowControl(kIdStatus, true);
  wnd.EnableControl(kIdCarrierAuto, false);
  EXPECT_TRUE(StyleOf(wnd.Control(kIdStatus)) & WS_VISIBLE);
  EXPECT_FALSE(IsWindowEnabled(wnd.Control(kIdCarrierAuto)));
  // The dialog logic shrinks the dialog and moves controls in client
  // coordinates.
  const Rect rc = wnd.GetControlRect(kIdOkButton);
  wnd.MoveControl(kIdOkButton, Rect{rc.left, rc.top - 50, rc.right, rc.bottom - 50}, true);
  EXPECT_EQ(wnd.GetControlRect(kIdOkButton), (Rect{rc.left, rc.top - 50, rc.right, rc.bottom - 50}));
  const Rect rcWnd = wnd.GetWindowRect();
  wnd.MoveWindow(Rect{rcWnd.left, rcWnd.top, rcWnd.right, rcWnd.bottom - 50}, true);
  EXPECT_EQ(wnd.GetWindowRect().Height(), rcWnd.Height() - 50);
  EXPECT_FALSE(wnd.HasControl(4242));
  EXPECT_EQ(wnd.GetControlText(4242), "");
}

TEST(TrayTip, CutToTheFieldWithoutSplittingACharacter) {
  EXPECT_EQ(TrayTip("Tremark 安装程序"), L"Tremark 安装程序");
  const std::string strLong(70, 'a');
  EXPECT_EQ(TrayTip(strLong).size(), 63u);
  // 62 units, then a character outside the basic plane (two units).
  const std::string strPair = std::string(62, 'b') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(TrayTip(strPair), std::wstring(62, L'b'));
}

}  // namespace
}  // namespace veltroy::win32
