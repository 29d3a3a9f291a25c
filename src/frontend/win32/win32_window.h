// The installer dialog as a native Win32 dialog: template 102 of the
// resource script (modeless, driven by the installer's own loop), with the
// system menu's About entry, the notification-area icon, the light web
// panel, message boxes, the folder browser and window timers. Every user
// action reaches the dialog logic (IWindowEvents) through the event loop,
// never from inside a window procedure.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/win32/web_panel.h"
#include "frontend/win32/win32_api.h"
#include "platform/window.h"

namespace veltroy::win32 {

class CWin32Window final : public IWindow {
 public:
  // The dialog is made hidden; Window() is null when that failed.
  // pThreads: where the web panel fetches (null: the default owner).
  explicit CWin32Window(IEventLoop& loop, CThreads* pThreads = nullptr);
  ~CWin32Window() override;
  CWin32Window(const CWin32Window&) = delete;
  CWin32Window& operator=(const CWin32Window&) = delete;

  int DoModal(IWindowEvents& events) override;
  IEventLoop& Loop() override { return m_loop; }

  bool HasControl(int nId) const override;
  void ShowControl(int nId, bool bShow) override;
  void EnableControl(int nId, bool bEnable) override;
  void SetControlText(int nId, const std::string& strText) override;
  std::string GetControlText(int nId) const override;
  void CheckRadioButton(int nFirstId, int nLastId, int nCheckId) override;
  int GetCheckedRadioButton(int nFirstId, int nLastId) const override;
  void SetProgressRange(int nId, int nLower, int nUpper) override;
  void SetProgressPos(int nId, int nPos) override;

  std::vector<int> ChildControls() const override;
  Rect GetControlRect(int nId) const override;
  void MoveControl(int nId, const Rect& rc, bool bRepaint) override;
  Rect GetWindowRect() const override;
  void MoveWindow(const Rect& rc, bool bRepaint) override;

  void SetCaption(const std::string& strCaption) override;
  void ShowLimitRate(const std::string& strText) override;
  void ShowWindow(ShowCmd cmd) override;
  void SetForegroundWindow() override;
  void AddAboutMenuItem(unsigned nCommand, const std::string& strText) override;

  int MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon,
                 int nDefaultButton) override;
  std::optional<std::string> BrowseForFolder(const std::string& strTitle) override;
  void ShowAboutBox(const std::string& strInfo) override;
  unsigned TrackPopupMenu(const std::vector<MenuItem>& items) override;

  bool TrayAdd(unsigned nIconId, const std::string& strTip) override;
  bool TrayDelete(unsigned nIconId) override;

  void Navigate(const std::string& strUrl) override;
  void SetBrowserVisible(bool bVisible) override;

  void SetTimer(unsigned nId, uint32_t nMs) override;
  void KillTimer(unsigned nId) override;
  void PostQuit(int nCode) override;

  // For the face and its tests.
  HWND Window() const { return m_hDlg; }
  HWND Control(int nId) const { return m_hDlg ? GetDlgItem(m_hDlg, nId) : nullptr; }
  const CWebPanel& WebPanel() const { return *m_pWeb; }
  bool TrayShown(unsigned nIconId) const { return m_trays.count(nIconId) != 0; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  // Calls fn with the dialog logic later on the loop, if the dialog still runs.
  void Deliver(std::function<void(IWindowEvents&)> fn);
  bool AddTrayIcon(unsigned nIconId, const std::wstring& strTip);

  IEventLoop& m_loop;
  HWND m_hDlg = nullptr;
  std::string m_strCaption, m_strLimitRate;  // the title is the caption, then the limit
  HICON m_hIcon = nullptr;
  HICON m_hSmallIcon = nullptr;
  std::unique_ptr<CWebPanel> m_pWeb;
  IWindowEvents* m_pEvents = nullptr;
  std::shared_ptr<bool> m_pAlive;
  std::map<unsigned, IEventLoop::TimerId> m_timers;
  std::map<unsigned, std::wstring> m_trays;  // icon id -> tip
  UINT m_nTaskbarCreated = 0;
};

// The tip of a notification-area icon: at most 63 UTF-16 units (the first
// version's 64-unit field with its terminating zero), never half a pair.
std::wstring TrayTip(const std::string& strTip);

// The first visible window of this thread that hOwner owns (a modal box or
// browser it opened), or null.
HWND VisibleOwnedWindow(HWND hOwner);

// Installs the keyboard interface of a modeless dialog (Tab, Enter, Escape)
// into the thread's message retrieval, for as long as the object lives.
class CDialogKeys {
 public:
  explicit CDialogKeys(HWND hDlg);
  ~CDialogKeys();
  CDialogKeys(const CDialogKeys&) = delete;
  CDialogKeys& operator=(const CDialogKeys&) = delete;

 private:
  HWND m_hDlg;
  HWND m_hOuter;
  HHOOK m_hHook = nullptr;
};

}  // namespace veltroy::win32
