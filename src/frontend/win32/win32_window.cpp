#include "frontend/win32/win32_window.h"

#include <algorithm>

#include "frontend/win32/dialog_template.h"
#include "frontend/win32/message_box.h"
#include "frontend/win32/modal_quit.h"
#include "frontend/win32/resource_ids.h"
#include "platform/shown_path.h"
#include "platform/win32_text.h"
#include "ui/dialog_ids.h"

namespace veltroy::win32 {

// The resource script names the controls by number.
static_assert(IDC_INSTALL_DIR == kIdInstallDir && IDC_STATUS == kIdStatus && IDC_DIR_LABEL == kIdDirLabel &&
              IDC_PROGRESS == kIdProgress && IDC_BROWSE == kIdBrowse && IDC_FILE_SIZE == kIdFileSize &&
              IDC_WEB_PANEL == kIdWebPanel && IDC_ABOUT_INFO == kIdAboutInfo && IDC_CARRIER_LABEL == kIdCarrierLabel &&
              IDC_CARRIER_AUTO == kIdCarrierAuto && IDC_CARRIER_OTHER == kIdCarrierOther && IDI_VELTROY == kIconId &&
              IDOK == kIdOkButton && IDCANCEL == kIdCancelButton);

namespace {

// The keyboard interface of the dialogs that CDialogKeys serves on this
// thread (the innermost first).
thread_local HWND g_hKeysDialog = nullptr;
// Installed by the outermost CDialogKeys of the thread; nested ones share it.
thread_local HHOOK g_hKeysHook = nullptr;

LRESULT CALLBACK DialogKeysHook(int nCode, WPARAM wParam, LPARAM lParam) {
  // A message that is only peeked at comes by again when it is removed; acting on removal alone
  // keeps a key from being handled twice.
  if (nCode == HC_ACTION && wParam == PM_REMOVE) {
    MSG* pMsg = reinterpret_cast<MSG*>(lParam);
    const HWND hDlg = g_hKeysDialog;
    // Only keys meant for the dialog or its children are offered. IsDialogMessageW dispatches what
    // it accepts, so the caller's copy must become WM_NULL or the key would take effect twice.
    if (hDlg && pMsg->message >= WM_KEYFIRST && pMsg->message <= WM_KEYLAST &&
        (pMsg->hwnd == hDlg || IsChild(hDlg, pMsg->hwnd)) && IsDialogMessageW(hDlg, pMsg))
      pMsg->message = WM_NULL;  // handled: nothing left to dispatch
  }
  return CallNextHookEx(g_hKeysHook, nCode, wParam, lParam);
}

struct AboutData {
  std::wstring strInfo;
  IEventLoop* pLoop;
};

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG: {
      // Points to the AboutData on the stack of ShowAboutBox, which stays valid because that call
      // blocks until the box closes.
      const auto* pData = reinterpret_cast<const AboutData*>(lParam);
      SetDlgItemTextW(hwnd, kIdAboutInfo, pData->strInfo.c_str());
      return TRUE;
    }
    case WM_COMMAND:
      // The quit watch of ShowAboutBox posts IDCANCEL and so closes the box through this same
      // branch.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(hwnd, LOWORD(wParam));
        return TRUE;
      }
      break;
    case WM_CLOSE:
      EndDialog(hwnd, IDCANCEL);
      return TRUE;
    default:
      break;
  }
  return FALSE;
}

struct BrowseData {
  HWND hBrowser = nullptr;
};

int CALLBACK BrowseCallback(HWND hwnd, UINT msg, LPARAM, LPARAM lpData) {
  // The handle is kept for the quit watch in BrowseForFolder, which has no other way to reach the
  // browser while the call blocks.
  if (msg == BFFM_INITIALIZED) reinterpret_cast<BrowseData*>(lpData)->hBrowser = hwnd;
  return 0;
}

Rect ToRect(const RECT& rc) { return Rect{rc.left, rc.top, rc.right, rc.bottom}; }

struct OwnedSearch {
  HWND hOwner;
  HWND hFound;
};

BOOL CALLBACK FindOwned(HWND hwnd, LPARAM lParam) {
  auto* pSearch = reinterpret_cast<OwnedSearch*>(lParam);
  // TRUE continues the enumeration and FALSE ends it, so the first visible window of this owner is
  // taken.
  if (GetWindow(hwnd, GW_OWNER) != pSearch->hOwner || !IsWindowVisible(hwnd)) return TRUE;
  pSearch->hFound = hwnd;
  return FALSE;
}

}  // namespace

HWND VisibleOwnedWindow(HWND hOwner) {
  OwnedSearch search{hOwner, nullptr};
  // A null owner must not be searched for: it would match the thread's windows that have no owner
  // at all.
  if (hOwner) EnumThreadWindows(GetCurrentThreadId(), &FindOwned, reinterpret_cast<LPARAM>(&search));
  return search.hFound;
}

std::wstring TrayTip(const std::string& strTip) {
  std::wstring tip = Widen(strTip);
  // With the terminator this fills the 64 characters of the short tip field that AddTrayIcon uses.
  constexpr size_t kMax = 63;
  if (tip.size() > kMax) {
    size_t n = kMax;
    // The cut must not split a surrogate pair. With a pair at positions 62 and 63, the unit at 62
    // is a high surrogate, so n drops to 62 and the whole pair goes.
    if (tip[n - 1] >= 0xD800 && tip[n - 1] <= 0xDBFF) --n;
    tip.resize(n);
  }
  return tip;
}

// Objects of this class must end in the reverse order of their creation: each remembers the dialog
// served before it and puts it back.
CDialogKeys::CDialogKeys(HWND hDlg) : m_hDlg(hDlg), m_hOuter(g_hKeysDialog) {
  if (!g_hKeysHook) {
    m_hHook = SetWindowsHookExW(WH_GETMESSAGE, &DialogKeysHook, nullptr, GetCurrentThreadId());
    g_hKeysHook = m_hHook;
  }
  g_hKeysDialog = m_hDlg;
}

CDialogKeys::~CDialogKeys() {
  g_hKeysDialog = m_hOuter;
  // Only the object that installed the hook removes it; an inner one leaves it to the outer
  // dialog.
  if (m_hHook) {
    UnhookWindowsHookEx(m_hHook);
    g_hKeysHook = nullptr;
  }
}

CWin32Window::CWin32Window(IEventLoop& loop, CThreads* pThreads)
    : m_loop(loop), m_pAlive(std::make_shared<bool>(true)) {
  HINSTANCE hInstance = GetModuleHandleW(nullptr);
  m_hIcon = static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(IDI_VELTROY), IMAGE_ICON,
                                          GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  m_hSmallIcon = static_cast<HICON>(LoadImageW(hInstance, MAKEINTRESOURCEW(IDI_VELTROY), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  m_nTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  m_pWeb = std::make_unique<CWebPanel>(
      m_loop,
      [this](const std::string& strUrl) { Deliver([strUrl](IWindowEvents& ev) { ev.OnNavigateComplete2(strUrl); }); },
      pThreads);
  RegisterWebPanelClass();
  const std::vector<BYTE> tpl = LoadDialogTemplate(IDD_SETUP);
  if (tpl.empty()) return;
  m_hDlg = CreateDialogIndirectParamW(hInstance, reinterpret_cast<LPCDLGTEMPLATEW>(tpl.data()), nullptr,
                                      &CWin32Window::DialogProc, reinterpret_cast<LPARAM>(this));
  if (!m_hDlg) return;
  m_pWeb->Attach(GetDlgItem(m_hDlg, kIdWebPanel));
  SendMessageW(m_hDlg, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(m_hDlg, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
}

CWin32Window::~CWin32Window() {
  *m_pAlive = false;
  m_pEvents = nullptr;
  for (auto& [nId, timer] : m_timers) m_loop.KillTimer(timer);
  // TrayDelete drops its entry even when the shell refuses, so the loop below ends. It names
  // m_hDlg and therefore runs before the window is destroyed.
  m_timers.clear();
  while (!m_trays.empty()) TrayDelete(m_trays.begin()->first);
  // The panel's destructor still writes to its window, so it goes before the dialog and its
  // children.
  m_pWeb.reset();
  if (m_hDlg) DestroyWindow(m_hDlg);
  if (m_hIcon) DestroyIcon(m_hIcon);
  if (m_hSmallIcon) DestroyIcon(m_hSmallIcon);
}

INT_PTR CALLBACK CWin32Window::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    // Messages sent before WM_INITDIALOG find no object here yet and get the default handling.
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    return TRUE;
  }
  auto* self = reinterpret_cast<CWin32Window*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  return self ? self->OnMessage(msg, wParam, lParam) : FALSE;
}

INT_PTR CWin32Window::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND: {
      const int nId = LOWORD(wParam);
      const int nCode = HIWORD(wParam);
      if (nCode != BN_CLICKED) return FALSE;
      if (nId == kIdOkButton) Deliver([](IWindowEvents& ev) { ev.OnOK(); });
      if (nId == kIdCancelButton) Deliver([](IWindowEvents& ev) { ev.OnCancel(); });
      if (nId == kIdBrowse) Deliver([](IWindowEvents& ev) { ev.OnBrowse(); });
      return TRUE;
    }
    case WM_CLOSE:
      // The close box never closes by itself: the dialog logic asks first.
      Deliver([](IWindowEvents& ev) { ev.OnCancel(); });
      return TRUE;
    case WM_SYSCOMMAND: {
      const unsigned nCommand = static_cast<unsigned>(wParam & 0xFFF0);
      if (nCommand == kIdmAboutBox) {
        Deliver([](IWindowEvents& ev) { ev.OnAboutChosen(); });
        return TRUE;
      }
      // The default handling minimises; the report follows it through the
      // loop. ShowWindow(Minimize) of the dialog logic sends no system
      // command, so it reports nothing.
      if (nCommand == SC_MINIMIZE) Deliver([](IWindowEvents& ev) { ev.OnMinimized(); });
      return FALSE;
    }
    case WM_QUERYDRAGICON:
      SetWindowLongPtrW(m_hDlg, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(m_hIcon));
      return TRUE;
    default:
      break;
  }
  if (msg == kTrayCallback) {
    const auto nIconId = static_cast<unsigned>(wParam);
    // The button's release is the click; moves and presses say nothing.
    const auto nMouseMsg = static_cast<unsigned>(LOWORD(lParam));
    if (nMouseMsg == WM_LBUTTONUP || nMouseMsg == WM_RBUTTONUP) {
      const TrayClick click = nMouseMsg == WM_LBUTTONUP ? TrayClick::kLeft : TrayClick::kRight;
      Deliver([nIconId, click](IWindowEvents& ev) { ev.OnTrayClick(nIconId, click); });
    }
    return TRUE;
  }
  if (m_nTaskbarCreated && msg == m_nTaskbarCreated) {
    // The shell restarted: our icons went with the old one.
    for (const auto& [nId, tip] : m_trays) AddTrayIcon(nId, tip);
    return TRUE;
  }
  return FALSE;
}

// Posting lets the window procedure return before the logic runs, so a handler may open modal
// boxes. Whether the window and its events still exist is tested when the call runs, not when it
// is posted; late events are dropped.
void CWin32Window::Deliver(std::function<void(IWindowEvents&)> fn) {
  std::weak_ptr<bool> alive = m_pAlive;
  m_loop.Post([this, alive, fn = std::move(fn)] {
    if (auto p = alive.lock(); p && *p && m_pEvents) fn(*m_pEvents);
  });
}

// Returns the loop's exit code, or -1 without a dialog. The window is hidden at the end, not
// destroyed; the destructor does that.
int CWin32Window::DoModal(IWindowEvents& events) {
  if (!m_hDlg) return -1;
  m_pEvents = &events;
  // The dialog is modeless to the system, so Tab, Enter and Esc work only while this object feeds
  // its keys to IsDialogMessageW.
  CDialogKeys keys(m_hDlg);
  // Centred on the work area before initialisation, so that the geometry
  // the dialog logic reads and moves is where the window will be.
  RECT rcWork{}, rcDlg{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
  ::GetWindowRect(m_hDlg, &rcDlg);
  const int nWidth = rcDlg.right - rcDlg.left, nHeight = rcDlg.bottom - rcDlg.top;
  // In a work area of 1920 by 1040 at the origin, a dialog of 600 by 400 goes to 660, 320.
  SetWindowPos(m_hDlg, nullptr, rcWork.left + (rcWork.right - rcWork.left - nWidth) / 2,
               rcWork.top + (rcWork.bottom - rcWork.top - nHeight) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  events.OnInitDialog();
  // OnInitDialog may already have asked to quit; the window is then not shown here, but Run and
  // OnDestroy still follow.
  if (!m_loop.QuitRequested()) {
    ::ShowWindow(m_hDlg, SW_SHOW);
    ::SetForegroundWindow(m_hDlg);
    HWND hDefault = GetDlgItem(m_hDlg, kIdOkButton);
    // Unlike a bare SetFocus, this message also keeps the dialog's default button in step with the
    // focus.
    if (hDefault) SendMessageW(m_hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hDefault), TRUE);
  }
  const int nCode = m_loop.Run();
  // Called while m_pEvents, timers and controls still exist; clearing the pointer afterwards cuts
  // off events that are still queued.
  events.OnDestroy();
  m_pEvents = nullptr;
  for (auto& [nId, timer] : m_timers) m_loop.KillTimer(timer);
  m_timers.clear();
  while (!m_trays.empty()) TrayDelete(m_trays.begin()->first);
  ::ShowWindow(m_hDlg, SW_HIDE);
  return nCode;
}

bool CWin32Window::HasControl(int nId) const { return Control(nId) != nullptr; }

void CWin32Window::ShowControl(int nId, bool bShow) {
  if (HWND h = Control(nId)) ::ShowWindow(h, bShow ? SW_SHOW : SW_HIDE);
}

void CWin32Window::EnableControl(int nId, bool bEnable) {
  if (HWND h = Control(nId)) EnableWindow(h, bEnable);
}

void CWin32Window::SetControlText(int nId, const std::string& strText) {
  // The user reads and types Windows paths (C:\Hollin\Tremark\); ours
  // separate with '/'.
  if (HWND h = Control(nId))
    SetWindowTextW(h, Widen(nId == kIdInstallDir ? ShownPath(strText) : ShowPathsIn(strText)).c_str());
}

std::string CWin32Window::GetControlText(int nId) const {
  HWND h = Control(nId);
  if (!h) return {};
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(h, text.data(), static_cast<int>(text.size()))));
  return nId == kIdInstallDir ? PathFromUser(Narrow(text)) : Narrow(text);
}

void CWin32Window::CheckRadioButton(int nFirstId, int nLastId, int nCheckId) {
  if (m_hDlg) ::CheckRadioButton(m_hDlg, nFirstId, nLastId, nCheckId);
}

// Both ends of the range belong to it. Numbers without a control are skipped, and 0 means that
// none is checked.
int CWin32Window::GetCheckedRadioButton(int nFirstId, int nLastId) const {
  for (int nId = nFirstId; m_hDlg && nId <= nLastId; ++nId) {
    if (Control(nId) && IsDlgButtonChecked(m_hDlg, nId) == BST_CHECKED) return nId;
  }
  return 0;
}

void CWin32Window::SetProgressRange(int nId, int nLower, int nUpper) {
  // The 32-bit message takes limits that would not fit the 16 bits of PBM_SETRANGE.
  if (HWND h = Control(nId)) SendMessageW(h, PBM_SETRANGE32, static_cast<WPARAM>(nLower), nUpper);
}

void CWin32Window::SetProgressPos(int nId, int nPos) {
  if (HWND h = Control(nId)) SendMessageW(h, PBM_SETPOS, static_cast<WPARAM>(nPos), 0);
}

std::vector<int> CWin32Window::ChildControls() const {
  std::vector<int> ids;
  // Walks the direct children in Z order, starting at the top one.
  for (HWND h = m_hDlg ? GetWindow(m_hDlg, GW_CHILD) : nullptr; h; h = GetWindow(h, GW_HWNDNEXT))
    ids.push_back(GetDlgCtrlID(h));
  return ids;
}

Rect CWin32Window::GetControlRect(int nId) const {
  HWND h = Control(nId);
  if (!h) return {};
  RECT rc{};
  ::GetWindowRect(h, &rc);
  // Turns screen coordinates into the dialog's client coordinates, the ones MoveControl takes, so
  // a rectangle read here can be shifted and handed back.
  MapWindowPoints(nullptr, m_hDlg, reinterpret_cast<POINT*>(&rc), 2);
  return ToRect(rc);
}

void CWin32Window::MoveControl(int nId, const Rect& rc, bool bRepaint) {
  if (HWND h = Control(nId))
    ::MoveWindow(h, rc.left, rc.top, std::max(0, rc.Width()), std::max(0, rc.Height()), bRepaint);
}

// In screen coordinates, unlike GetControlRect; all zero without a dialog.
Rect CWin32Window::GetWindowRect() const {
  RECT rc{};
  if (m_hDlg) ::GetWindowRect(m_hDlg, &rc);
  return ToRect(rc);
}

void CWin32Window::MoveWindow(const Rect& rc, bool bRepaint) {
  if (m_hDlg) ::MoveWindow(m_hDlg, rc.left, rc.top, std::max(0, rc.Width()), std::max(0, rc.Height()), bRepaint);
}

void CWin32Window::SetCaption(const std::string& strCaption) {
  m_strCaption = strCaption;
  const std::string strTitle = m_strLimitRate.empty() ? m_strCaption : m_strCaption + " — " + m_strLimitRate;
  if (m_hDlg) SetWindowTextW(m_hDlg, Widen(strTitle).c_str());
}

void CWin32Window::ShowLimitRate(const std::string& strText) {
  m_strLimitRate = strText;
  SetCaption(m_strCaption);
}

void CWin32Window::ShowWindow(ShowCmd cmd) {
  if (!m_hDlg) return;
  switch (cmd) {
    case ShowCmd::Hide:
      ::ShowWindow(m_hDlg, SW_HIDE);
      break;
    case ShowCmd::Normal:
      ::ShowWindow(m_hDlg, SW_SHOWNORMAL);
      ::SetForegroundWindow(m_hDlg);
      break;
    case ShowCmd::Minimize:
      ::ShowWindow(m_hDlg, SW_MINIMIZE);
      break;
  }
}

void CWin32Window::SetForegroundWindow() {
  if (m_hDlg) ::SetForegroundWindow(m_hDlg);
}

void CWin32Window::AddAboutMenuItem(unsigned nCommand, const std::string& strText) {
  // FALSE gets the window's own copy of the system menu, which may be changed. A choice comes back
  // as WM_SYSCOMMAND in OnMessage.
  HMENU hMenu = m_hDlg ? GetSystemMenu(m_hDlg, FALSE) : nullptr;
  if (!hMenu) return;
  AppendMenuW(hMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(hMenu, MF_STRING, nCommand, Widen(strText).c_str());
}

int CWin32Window::MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons,
                             MsgIcon icon, int nDefaultButton) {
  return RunMessageBox(m_loop, m_hDlg, strText, strCaption, buttons, icon, nDefaultButton);
}

std::optional<std::string> CWin32Window::BrowseForFolder(const std::string& strTitle) {
  const std::wstring title = Widen(strTitle);
  wchar_t szDisplayName[MAX_PATH] = {};
  BrowseData data;
  BROWSEINFOW bi{};
  bi.hwndOwner = m_hDlg;
  bi.pidlRoot = nullptr;  // the top of the namespace
  bi.pszDisplayName = szDisplayName;
  bi.lpszTitle = title.c_str();
  bi.ulFlags = BIF_NEWDIALOGSTYLE;
  bi.lpfn = &BrowseCallback;
  bi.lParam = reinterpret_cast<LPARAM>(&data);
  PIDLIST_ABSOLUTE pidl = nullptr;
  {
    CModalQuitWatch watch(m_loop, [&data] {
      if (data.hBrowser) PostMessageW(data.hBrowser, WM_COMMAND, IDCANCEL, 0);
    });
    pidl = SHBrowseForFolderW(&bi);
  }
  if (!pidl) return std::nullopt;
  std::wstring path(32768, L'\0');
  const BOOL bPath = SHGetPathFromIDListEx(pidl, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT);
  CoTaskMemFree(pidl);
  if (m_loop.QuitRequested()) return std::nullopt;
  if (!bPath) return std::string();  // not a folder on disk
  path.resize(wcslen(path.c_str()));
  // Our form ("C:/" for a drive, which ends with its separator already).
  return NarrowPath(path);
}

void CWin32Window::ShowAboutBox(const std::string& strInfo) {
  const std::vector<BYTE> tpl = LoadDialogTemplate(IDD_ABOUT);
  if (tpl.empty()) return;
  AboutData data{Widen(strInfo), &m_loop};
  CModalQuitWatch watch(m_loop, [this] {
    // The blocking call below does not hand out the box's window, so it is looked up as the
    // visible window owned by this dialog.
    if (HWND hBox = VisibleOwnedWindow(m_hDlg)) PostMessageW(hBox, WM_COMMAND, IDCANCEL, 0);
  });
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(tpl.data()), m_hDlg, &AboutProc,
                          reinterpret_cast<LPARAM>(&data));
}

// Returns the chosen command, or 0 when nothing was chosen, the menu could not be made or the loop
// is quitting; an item numbered 0 could not be told from these.
unsigned CWin32Window::TrackPopupMenu(const std::vector<MenuItem>& items) {
  HMENU hMenu = CreatePopupMenu();
  if (!hMenu) return 0;
  for (const MenuItem& item : items) AppendMenuW(hMenu, MF_STRING, item.nCommand, Widen(item.strText).c_str());
  POINT pt{};
  GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if its owner is in
  // the foreground.
  ::SetForegroundWindow(m_hDlg);
  unsigned nChosen = 0;
  {
    CModalQuitWatch watch(m_loop, [] { EndMenu(); });
    // TPM_RETURNCMD hands the choice back as the result, so no WM_COMMAND reaches OnMessage.
    nChosen = static_cast<unsigned>(::TrackPopupMenu(
        hMenu, TPM_LEFTALIGN | TPM_LEFTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, m_hDlg, nullptr));
  }
  // A menu opened from a tray icon needs this empty message after it, or the next one may vanish
  // as soon as it opens.
  PostMessageW(m_hDlg, WM_NULL, 0, 0);
  DestroyMenu(hMenu);
  return m_loop.QuitRequested() ? 0 : nChosen;
}

// Only talks to the shell and leaves m_trays alone, so OnMessage can call it while walking that
// map.
bool CWin32Window::AddTrayIcon(unsigned nIconId, const std::wstring& strTip) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = NOTIFYICONDATAW_V1_SIZE;
  nid.hWnd = m_hDlg;
  nid.uID = nIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = m_hSmallIcon;
  wcsncpy(nid.szTip, strTip.c_str(), 63);
  return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

bool CWin32Window::TrayAdd(unsigned nIconId, const std::string& strTip) {
  if (!m_hDlg) return false;
  const std::wstring tip = TrayTip(strTip);
  if (!AddTrayIcon(nIconId, tip)) return false;
  // Recorded only once the shell has accepted the icon; the shortened tip is what gets added again
  // after a shell restart.
  m_trays[nIconId] = tip;
  return true;
}

bool CWin32Window::TrayDelete(unsigned nIconId) {
  auto it = m_trays.find(nIconId);
  if (it == m_trays.end()) return false;
  m_trays.erase(it);
  NOTIFYICONDATAW nid{};
  nid.cbSize = NOTIFYICONDATAW_V1_SIZE;
  nid.hWnd = m_hDlg;
  nid.uID = nIconId;
  return Shell_NotifyIconW(NIM_DELETE, &nid) != FALSE;
}

void CWin32Window::Navigate(const std::string& strUrl) {
  if (m_pWeb) m_pWeb->Navigate(strUrl);
}

void CWin32Window::SetBrowserVisible(bool bVisible) {
  if (m_pWeb && m_pWeb->Window()) ::ShowWindow(m_pWeb->Window(), bVisible ? SW_SHOW : SW_HIDE);
}

void CWin32Window::SetTimer(unsigned nId, uint32_t nMs) {
  // A timer already running under this number is replaced, not doubled.
  KillTimer(nId);
  // The callback holds a bare this pointer, so the timers must be stopped before the window goes;
  // the destructor does so.
  m_timers[nId] = m_loop.StartTimer(nMs, true, [this, nId] {
    if (m_pEvents) m_pEvents->OnTimer(nId);
  });
}

void CWin32Window::KillTimer(unsigned nId) {
  auto it = m_timers.find(nId);
  if (it == m_timers.end()) return;
  m_loop.KillTimer(it->second);
  m_timers.erase(it);
}

// Only ends the loop: DoModal then returns from Run and does the cleaning up.
void CWin32Window::PostQuit(int nCode) { m_loop.Quit(nCode); }

}  // namespace veltroy::win32
