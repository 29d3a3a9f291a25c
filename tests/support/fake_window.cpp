/*
 * Stands in for the dialog window and its face: calls from the code under test change plain
 * in-memory state and add a text line to m_calls. Modal questions take their answers from queues
 * the test fills beforehand. Events go the other way, through m_pEvents, which DoModal or Bind
 * must set before FireTimer or CompleteNavigation can reach a handler. DoModal runs a real loop
 * between OnInitDialog and OnDestroy. Windows made by FakeFace borrow its loop, so the face must
 * outlive them.
 */
#include "support/fake_window.h"

#include <algorithm>

namespace veltroy::test {

namespace {

constexpr int kScale = 2;  // pixels per dialog unit

// Takes a width and height but returns edges, in pixels: Du(362, 227, 58, 14) gives left 724, top
// 454, right 840, bottom 482.
Rect Du(int x, int y, int w, int h) { return Rect{x * kScale, y * kScale, (x + w) * kScale, (y + h) * kScale}; }

// A nonzero nDefault wins without a check that the box has such a button. Otherwise the button set
// decides; RetryCancel gives Cancel, so an unscripted box does not ask for another try.
int DefaultAnswer(MsgButtons buttons, int nDefault) {
  if (nDefault != 0) return nDefault;
  switch (buttons) {
    case MsgButtons::YesNo:
      return kIdYes;
    case MsgButtons::AbortRetryIgnore:
      return kIdAbort;
    case MsgButtons::RetryCancel:
      return kIdCancel;
    case MsgButtons::Ok:
      break;
  }
  return kIdOk;
}

const char* ShowName(ShowCmd cmd) {
  switch (cmd) {
    case ShowCmd::Hide:
      return "Hide";
    case ShowCmd::Normal:
      return "Normal";
    case ShowCmd::Minimize:
      return "Minimize";
  }
  return "?";
}

std::string RectText(const Rect& rc) {
  return std::to_string(rc.left) + "," + std::to_string(rc.top) + "," + std::to_string(rc.right) + "," +
         std::to_string(rc.bottom);
}

}  // namespace

// m_pOwnLoop is declared before m_pLoop and so is initialised first; swapping the members would
// read it before it exists.
FakeWindow::FakeWindow() : m_pOwnLoop(MakePollLoop()), m_pLoop(m_pOwnLoop.get()) { AddControls(); }

// m_pOwnLoop stays null here: the caller owns the loop and must keep it alive as long as the
// window.
FakeWindow::FakeWindow(IEventLoop& loop) : m_pLoop(&loop) { AddControls(); }

FakeWindow::~FakeWindow() = default;

void FakeWindow::AddControls() {
  // The dialog template: id, kind, text, geometry, initially visible.
  struct Def {
    int nId;
    const char* pszKind;
    const char* pszText;
    Rect rc;
    bool bVisible;
  };
  // The order of the rows becomes the order of ChildControls. Every control starts enabled and
  // unchecked, so no radio button is chosen until CheckRadioButton runs.
  const Def defs[] = {
      {1015, "web", "", Du(0, 0, 420, 198), true},
      {2, "button", "退出", Du(362, 227, 58, 14), false},
      {1004, "static", "正在下载安装，请稍侯...", Du(5, 223, 99, 8), false},
      {1006, "static", "安装目录:", Du(7, 223, 36, 8), true},
      {1007, "progress", "", Du(103, 222, 186, 10), false},
      {1011, "static", "File Size", Du(291, 223, 26, 8), false},
      {1017, "static", "运营商选择：", Du(6, 203, 58, 8), true},
      {1, "button", "安装", Du(339, 219, 68, 16), true},
      {1001, "edit", "", Du(48, 221, 222, 13), true},
      {1010, "button", "...", Du(270, 220, 16, 13), true},
      {1018, "radio", "自动", Du(65, 203, 31, 10), true},
      {1019, "radio", "联通", Du(100, 203, 31, 10), true},
      {1020, "radio", "电信", Du(140, 203, 31, 10), true},
      {1021, "radio", "其他", Du(178, 203, 31, 10), true},
  };
  for (const Def& d : defs) {
    FakeControl c;
    c.nId = d.nId;
    c.strKind = d.pszKind;
    c.strText = d.pszText;
    c.rc = d.rc;
    c.bVisible = d.bVisible;
    m_controls.push_back(c);
  }
}

const FakeControl* FakeWindow::Control(int nId) const {
  for (const FakeControl& c : m_controls)
    if (c.nId == nId) return &c;
  return nullptr;
}

// Null for an unknown id. The list does not grow after construction, so a returned pointer stays
// good as long as the window lives.
FakeControl* FakeWindow::Control(int nId) {
  for (FakeControl& c : m_controls)
    if (c.nId == nId) return &c;
  return nullptr;
}

// Matches only at the start of a record. Include the comma after an id: "ShowControl(1," finds
// control 1 alone, while "ShowControl(1" also finds 1004.
std::vector<std::string> FakeWindow::CallsStartingWith(const std::string& strPrefix) const {
  std::vector<std::string> out;
  for (const std::string& s : m_calls)
    if (s.rfind(strPrefix, 0) == 0) out.push_back(s);
  return out;
}

int FakeWindow::DoModal(IWindowEvents& events) {
  Record("DoModal()");
  m_pEvents = &events;
  // Set before OnInitDialog so that a PostQuit made there reaches the loop.
  m_bInModal = true;
  // The result is only recorded; false does not stop the dialog from running.
  m_bInitResult = events.OnInitDialog();
  // Set after OnInitDialog, so it overrides a Hide or Minimize the handler asked for there.
  // m_onShown can still change it.
  m_bWindowVisible = true;
  if (m_onShown) m_onShown(*this);
  // A quit request from OnInitDialog or m_onShown ends the loop at once.
  int nCode = m_pLoop->Run();
  // Cleared before OnDestroy, so a PostQuit from that handler is recorded but does not touch the
  // loop, which other windows may share, or the code returned.
  m_bInModal = false;
  Record("OnDestroy()");
  events.OnDestroy();
  if (m_onClosed) m_onClosed(*this);
  return nCode;
}

bool FakeWindow::HasControl(int nId) const { return Control(nId) != nullptr; }

void FakeWindow::ShowControl(int nId, bool bShow) {
  // Recorded before the lookup, here and in the other setters, so a call with an unknown id leaves
  // a trace though it changes nothing.
  Record("ShowControl(" + std::to_string(nId) + "," + (bShow ? "1" : "0") + ")");
  if (FakeControl* c = Control(nId)) c->bVisible = bShow;
}

void FakeWindow::EnableControl(int nId, bool bEnable) {
  Record("EnableControl(" + std::to_string(nId) + "," + (bEnable ? "1" : "0") + ")");
  if (FakeControl* c = Control(nId)) c->bEnabled = bEnable;
}

void FakeWindow::SetControlText(int nId, const std::string& strText) {
  Record("SetControlText(" + std::to_string(nId) + "," + strText + ")");
  if (FakeControl* c = Control(nId)) c->strText = strText;
}

// An unknown id reads as empty text, the same as a blank control; HasControl tells them apart.
std::string FakeWindow::GetControlText(int nId) const {
  const FakeControl* c = Control(nId);
  return c ? c->strText : std::string();
}

// Sets the chosen control and clears the others in the range, both ends included: (1018, 1021,
// 1019) leaves only 1019 checked. A nCheckId outside the range clears them all.
void FakeWindow::CheckRadioButton(int nFirstId, int nLastId, int nCheckId) {
  Record("CheckRadioButton(" + std::to_string(nFirstId) + "," + std::to_string(nLastId) + "," +
         std::to_string(nCheckId) + ")");
  for (FakeControl& c : m_controls)
    if (c.nId >= nFirstId && c.nId <= nLastId) c.bChecked = c.nId == nCheckId;
}

// Returns the first checked control in window order, or 0 when none is checked.
int FakeWindow::GetCheckedRadioButton(int nFirstId, int nLastId) const {
  for (const FakeControl& c : m_controls)
    if (c.nId >= nFirstId && c.nId <= nLastId && c.bChecked) return c.nId;
  return 0;
}

void FakeWindow::SetProgressRange(int nId, int nLower, int nUpper) {
  Record("SetProgressRange(" + std::to_string(nId) + "," + std::to_string(nLower) + "," + std::to_string(nUpper) + ")");
  if (FakeControl* c = Control(nId)) {
    c->nLower = nLower;
    c->nUpper = nUpper;
  }
}

void FakeWindow::SetProgressPos(int nId, int nPos) {
  Record("SetProgressPos(" + std::to_string(nId) + "," + std::to_string(nPos) + ")");
  // Stored as given, without clamping to the range, so a test sees the exact value sent.
  if (FakeControl* c = Control(nId)) c->nPos = nPos;
}

std::vector<int> FakeWindow::ChildControls() const {
  std::vector<int> ids;
  for (const FakeControl& c : m_controls) ids.push_back(c.nId);
  return ids;
}

Rect FakeWindow::GetControlRect(int nId) const {
  const FakeControl* c = Control(nId);
  return c ? c->rc : Rect{};
}

void FakeWindow::MoveControl(int nId, const Rect& rc, bool bRepaint) {
  Record("MoveControl(" + std::to_string(nId) + "," + RectText(rc) + "," + (bRepaint ? "1" : "0") + ")");
  if (FakeControl* c = Control(nId)) c->rc = rc;
}

void FakeWindow::MoveWindow(const Rect& rc, bool bRepaint) {
  Record("MoveWindow(" + RectText(rc) + "," + (bRepaint ? "1" : "0") + ")");
  m_rcWindow = rc;
}

void FakeWindow::SetCaption(const std::string& strCaption) {
  Record("SetCaption(" + strCaption + ")");
  m_strCaption = strCaption;
}

void FakeWindow::ShowWindow(ShowCmd cmd) {
  Record(std::string("ShowWindow(") + ShowName(cmd) + ")");
  m_lastShow = cmd;
  // Minimize counts as not visible, like Hide.
  m_bWindowVisible = cmd == ShowCmd::Normal;
}

void FakeWindow::SetForegroundWindow() { Record("SetForegroundWindow()"); }

void FakeWindow::AddAboutMenuItem(unsigned nCommand, const std::string& strText) {
  Record("AddAboutMenuItem(" + std::to_string(nCommand) + "," + strText + ")");
  m_aboutItems.emplace_back(nCommand, strText);
}

int FakeWindow::MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon,
                           int nDefaultButton) {
  Record("MessageBox(" + strText + "," + strCaption + ")");
  BoxCall call{strText, strCaption, buttons, icon, nDefaultButton, 0};
  // Runs before the queue is read, so the hook can still script the answer to this very box. A box
  // opened inside the hook takes the front answer first and lands in m_boxes earlier, though
  // m_calls lists the outer box first.
  if (m_onBox) m_onBox(call);
  if (!m_boxAnswers.empty()) {
    call.nAnswer = m_boxAnswers.front();
    m_boxAnswers.pop_front();
  } else {
    call.nAnswer = DefaultAnswer(buttons, nDefaultButton);
  }
  m_boxes.push_back(call);
  return call.nAnswer;
}

std::optional<std::string> FakeWindow::BrowseForFolder(const std::string& strTitle) {
  Record("BrowseForFolder(" + strTitle + ")");
  m_browseTitles.push_back(strTitle);
  // An empty queue and a queued nullopt both mean cancel; the queued one lets a test cancel once
  // and pick a folder next time.
  if (m_browseAnswers.empty()) return std::nullopt;
  std::optional<std::string> answer = m_browseAnswers.front();
  m_browseAnswers.pop_front();
  return answer;
}

void FakeWindow::ShowAboutBox(const std::string& strInfo) {
  Record("ShowAboutBox(" + strInfo + ")");
  m_aboutBoxes.push_back(strInfo);
}

unsigned FakeWindow::TrackPopupMenu(const std::vector<MenuItem>& items) {
  Record("TrackPopupMenu(" + std::to_string(items.size()) + ")");
  m_menus.push_back(items);
  if (m_menuAnswers.empty()) return 0;
  unsigned n = m_menuAnswers.front();
  m_menuAnswers.pop_front();
  return n;
}

bool FakeWindow::TrayAdd(unsigned nIconId, const std::string& strTip) {
  Record("TrayAdd(" + std::to_string(nIconId) + "," + strTip + ")");
  // A refused add stays in m_calls but puts no icon in m_tray. When the tray is available, adding
  // an id again replaces its tip and succeeds.
  if (!m_bTrayAvailable) return false;
  m_tray[nIconId] = strTip;
  return true;
}

bool FakeWindow::TrayDelete(unsigned nIconId) {
  Record("TrayDelete(" + std::to_string(nIconId) + ")");
  // True only if the icon was there, so a second delete returns false.
  return m_tray.erase(nIconId) != 0;
}

void FakeWindow::Navigate(const std::string& strUrl) {
  Record("Navigate(" + strUrl + ")");
  m_navigations.push_back(strUrl);
}

void FakeWindow::SetBrowserVisible(bool bVisible) {
  Record(std::string("SetBrowserVisible(") + (bVisible ? "1" : "0") + ")");
  m_bBrowserVisible = bVisible;
}

void FakeWindow::SetTimer(unsigned nId, uint32_t nMs) {
  Record("SetTimer(" + std::to_string(nId) + "," + std::to_string(nMs) + ")");
  // Setting a running timer again replaces its period and leaves one entry.
  m_timers[nId] = nMs;
}

void FakeWindow::KillTimer(unsigned nId) {
  Record("KillTimer(" + std::to_string(nId) + ")");
  m_timers.erase(nId);
}

void FakeWindow::PostQuit(int nCode) {
  Record("PostQuit(" + std::to_string(nCode) + ")");
  ++m_nQuitRequests;
  // Only the first code is kept, though each one is passed to the loop during DoModal. PostQuit(3)
  // then PostQuit(5) leaves m_quitCode at 3 and m_nQuitRequests at 2.
  if (!m_quitCode) m_quitCode = nCode;
  if (m_bInModal) m_pLoop->Quit(nCode);
}

// The timer stays active after it fires, as a repeating one would, until the handler or the test
// calls KillTimer.
bool FakeWindow::FireTimer(unsigned nId) {
  if (!TimerActive(nId) || !m_pEvents) return false;
  m_pEvents->OnTimer(nId);
  return true;
}

void FakeWindow::CompleteNavigation() {
  // Nothing is used up: a second call reports the same address again, and with no navigation so
  // far the handler gets an empty string.
  if (m_pEvents) m_pEvents->OnNavigateComplete2(m_navigations.empty() ? std::string() : m_navigations.back());
}

FakeFace::FakeFace() : m_pLoop(MakePollLoop()) {}

FakeFace::~FakeFace() = default;

void FakeFace::ShowAppMessage(const std::string& strText, const std::string& strCaption) {
  m_appMessages.emplace_back(strText, strCaption);
}

std::unique_ptr<IWindow> FakeFace::CreateDialogWindow() {
  auto pWindow = std::make_unique<FakeWindow>(*m_pLoop);
  // Counted before the hook, so m_onCreate sees 1 for the first window and can script each by
  // number.
  ++m_nWindowsCreated;
  // The controls already exist here. A pointer the hook keeps stays good until the owner destroys
  // the window, since handing it over does not move the object.
  if (m_onCreate) m_onCreate(*pWindow);
  return pWindow;
}

}  // namespace veltroy::test
