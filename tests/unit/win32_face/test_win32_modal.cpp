// The Windows face's modal windows other than message boxes: the folder
// browser (title, chosen folder, cancel, quit) and the About box, each
// answered from the loop while it is open.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frontend/win32/win32_api.h"
#include "frontend/win32/win32_face.h"
#include "frontend/win32/win32_window.h"
#include "platform/win32_text.h"
#include "ui/dialog_ids.h"

namespace veltroy::win32 {
namespace {

// Calls act once with the dialog's modal window once it is visible.
class COnModal {
 public:
  COnModal(IEventLoop& loop, HWND hOwner, std::function<void(HWND)> act) : m_loop(loop) {
    m_timer = loop.StartTimer(30, true, [this, hOwner, act = std::move(act)] {
      HWND hModal = VisibleOwnedWindow(hOwner);
      if (m_bDone || !hModal) return;
      m_bDone = true;
      act(hModal);
    });
  }
  ~COnModal() { m_loop.KillTimer(m_timer); }
  bool Done() const { return m_bDone; }

 private:
  IEventLoop& m_loop;
  IEventLoop::TimerId m_timer = 0;
  bool m_bDone = false;
};

BOOL CALLBACK FindText(HWND hwnd, LPARAM lParam) {
  auto* pSought = reinterpret_cast<std::pair<std::wstring, bool>*>(lParam);
  wchar_t sz[256] = {};
  GetWindowTextW(hwnd, sz, 256);
  if (pSought->first == sz) pSought->second = true;
  return TRUE;
}

bool HasChildWithText(HWND hwnd, const std::wstring& strText) {
  std::pair<std::wstring, bool> sought{strText, false};
  EnumChildWindows(hwnd, &FindText, reinterpret_cast<LPARAM>(&sought));
  return sought.second;
}

class Win32Modal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_face.Ready());
    m_pWnd = std::make_unique<CWin32Window>(m_face.Loop());
    ASSERT_NE(m_pWnd->Window(), nullptr);
    ShowWindow(m_pWnd->Window(), SW_SHOW);
  }
  CWin32Face m_face;
  std::unique_ptr<CWin32Window> m_pWnd;
};

TEST_F(Win32Modal, FolderBrowserShowsItsTitleAndGivesTheChosenFolder) {
  wchar_t szWindows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(szWindows, MAX_PATH), 0u);
  bool bTitle = false;
  COnModal answer(m_face.Loop(), m_pWnd->Window(), [&](HWND hBrowser) {
    bTitle = HasChildWithText(hBrowser, L"请选择 Tremark 安装目录");
    SendMessageW(hBrowser, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(szWindows));
    PostMessageW(hBrowser, WM_COMMAND, IDOK, 0);
  });
  const std::optional<std::string> chosen = m_pWnd->BrowseForFolder("请选择 Tremark 安装目录");
  EXPECT_TRUE(answer.Done());
  EXPECT_TRUE(bTitle);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(_wcsicmp(Widen(*chosen).c_str(), Widen(NarrowPath(szWindows)).c_str()), 0) << *chosen;
  // A drive comes back as our "C:/", which ends with its separator.
  COnModal drive(m_face.Loop(), m_pWnd->Window(), [&](HWND hBrowser) {
    SendMessageW(hBrowser, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(L"C:\\"));
    PostMessageW(hBrowser, WM_COMMAND, IDOK, 0);
  });
  const std::optional<std::string> root = m_pWnd->BrowseForFolder("请选择 Tremark 安装目录");
  EXPECT_TRUE(drive.Done());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(*root == "C:/" || *root == "c:/") << *root;
}

TEST_F(Win32Modal, FolderBrowserCancelledOrEndedByQuitGivesNothing) {
  {
    COnModal answer(m_face.Loop(), m_pWnd->Window(),
                    [](HWND hBrowser) { PostMessageW(hBrowser, WM_COMMAND, IDCANCEL, 0); });
    EXPECT_FALSE(m_pWnd->BrowseForFolder("请选择 Tremark 安装目录").has_value());
    EXPECT_TRUE(answer.Done());
  }
  COnModal quit(m_face.Loop(), m_pWnd->Window(), [&](HWND) { m_face.Loop().Quit(0); });
  EXPECT_FALSE(m_pWnd->BrowseForFolder("请选择 Tremark 安装目录").has_value());
  EXPECT_TRUE(quit.Done());
  EXPECT_EQ(VisibleOwnedWindow(m_pWnd->Window()), nullptr);
}

TEST_F(Win32Modal, AboutBoxIsTemplate100WithTheInfoLine) {
  std::wstring strCaption, strInfo;
  bool bVersion = false;
  COnModal answer(m_face.Loop(), m_pWnd->Window(), [&](HWND hAbout) {
    wchar_t sz[256] = {};
    GetWindowTextW(hAbout, sz, 256);
    strCaption = sz;
    GetDlgItemTextW(hAbout, kIdAboutInfo, sz, 256);
    strInfo = sz;
    bVersion = HasChildWithText(hAbout, L"Veltroy 1.0 版");
    PostMessageW(hAbout, WM_COMMAND, IDOK, 0);
  });
  m_pWnd->ShowAboutBox("Tremark(PID=5356 GID=13 CID=48)");
  EXPECT_TRUE(answer.Done());
  EXPECT_EQ(strCaption, L"关于 Veltroy");
  EXPECT_EQ(strInfo, L"Tremark(PID=5356 GID=13 CID=48)");
  EXPECT_TRUE(bVersion);
}

// The tray's popup menu: its one item chosen by keyboard, and a quit ends
// the menu with no choice.
TEST_F(Win32Modal, PopupMenuGivesTheChosenCommandOrNothingOnQuit) {
  auto onMenu = [&](std::function<void(HWND)> act) {
    return m_face.Loop().StartTimer(30, true, [act] {
      HWND hMenu = FindWindowW(L"#32768", nullptr);
      if (hMenu && IsWindowVisible(hMenu)) act(hMenu);
    });
  };
  bool bKeysSent = false;
  IEventLoop::TimerId timer = onMenu([&](HWND hMenu) {
    if (bKeysSent) return;
    bKeysSent = true;
    PostMessageW(hMenu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(hMenu, WM_KEYDOWN, VK_RETURN, 0);
  });
  EXPECT_EQ(m_pWnd->TrackPopupMenu({MenuItem{kIdCancelButton, "退出"}}), static_cast<unsigned>(kIdCancelButton));
  m_face.Loop().KillTimer(timer);

  timer = onMenu([&](HWND) { m_face.Loop().Quit(0); });
  EXPECT_EQ(m_pWnd->TrackPopupMenu({MenuItem{kIdCancelButton, "退出"}}), 0u);
  m_face.Loop().KillTimer(timer);
}

}  // namespace
}  // namespace veltroy::win32
