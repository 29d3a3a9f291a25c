// A recording fake of the installer's window and face. It holds the
// dialog's controls (ids, texts, visibility, enabled state, geometry in
// pixels = dialog units x 2), records every call in order, answers modal
// boxes, the folder browser and the popup menu from scripted queues, and
// runs a real poll loop so that real sockets work under it.
//
// Timers are recorded, not run: a test fires one with FireTimer. A quit
// request is recorded; it ends the loop only inside DoModal, so a test that
// drives the handlers directly can still run the loop afterwards.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/window.h"

namespace veltroy::test {

struct FakeControl {
  int nId = 0;
  std::string strKind;  // "button", "static", "edit", "progress", "radio", "web"
  std::string strText;
  bool bVisible = true;
  bool bEnabled = true;
  bool bChecked = false;                   // radio buttons
  Rect rc;                                 // dialog client coordinates
  int nLower = 0, nUpper = 100, nPos = 0;  // progress bar
};

struct BoxCall {
  std::string strText;
  std::string strCaption;
  MsgButtons buttons = MsgButtons::Ok;
  MsgIcon icon = MsgIcon::None;
  int nDefault = 0;
  int nAnswer = 0;
};

class FakeWindow : public IWindow {
 public:
  FakeWindow();                           // with a poll loop of its own
  explicit FakeWindow(IEventLoop& loop);  // on the face's loop
  ~FakeWindow() override;

  // --- IWindow
  int DoModal(IWindowEvents& events) override;
  IEventLoop& Loop() override { return *m_pLoop; }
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
  Rect GetWindowRect() const override { return m_rcWindow; }
  void MoveWindow(const Rect& rc, bool bRepaint) override;
  void SetCaption(const std::string& strCaption) override;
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
  void ReportOutcome(const InstallOutcome& outcome) override { m_outcomes.push_back(outcome); }
  void ReportDetail(const std::string& strLine) override { m_details.push_back(strLine); }
  void SetTransferTotal(uint64_t nTotalBytes) override { m_nTransferTotal = nTotalBytes; }
  uint32_t StallTimeoutMs() const override { return m_nStallTimeoutMs; }

  // --- Driving the fake
  // The handler object, for tests that call handlers without DoModal.
  void Bind(IWindowEvents& events) { m_pEvents = &events; }
  // Fires an active timer (OnTimer); false when it is not running.
  bool FireTimer(unsigned nId);
  // Finishes a page load (OnNavigateComplete2 with the last address).
  void CompleteNavigation();

  const FakeControl* Control(int nId) const;
  FakeControl* Control(int nId);
  bool Visible(int nId) const { return Control(nId) && Control(nId)->bVisible; }
  bool Enabled(int nId) const { return Control(nId) && Control(nId)->bEnabled; }
  std::string Text(int nId) const { return GetControlText(nId); }
  // Calls whose record starts with strPrefix, in order.
  std::vector<std::string> CallsStartingWith(const std::string& strPrefix) const;
  bool TimerActive(unsigned nId) const { return m_timers.count(nId) != 0; }
  // How many outcomes of this kind were reported.
  size_t OutcomesOf(InstallOutcome::Kind kind) const {
    size_t n = 0;
    for (const InstallOutcome& o : m_outcomes) n += o.kind == kind ? 1 : 0;
    return n;
  }
  bool Completed() const { return OutcomesOf(InstallOutcome::Kind::kComplete) != 0; }

  // --- Scripted answers (empty queue: the default button, a cancelled
  // browser, no menu choice)
  std::deque<int> m_boxAnswers;
  std::deque<std::optional<std::string>> m_browseAnswers;
  std::deque<unsigned> m_menuAnswers;
  // Runs inside MessageBox before it answers, as a nested loop would let
  // socket events run.
  std::function<void(const BoxCall&)> m_onBox;
  // Runs inside DoModal after OnInitDialog and showing the window.
  std::function<void(FakeWindow&)> m_onShown;
  // Runs at the end of DoModal, after OnDestroy (to look at the records of
  // a window that its owner destroys).
  std::function<void(const FakeWindow&)> m_onClosed;
  bool m_bTrayAvailable = true;
  uint32_t m_nStallTimeoutMs = kDefaultStallMs;

  // --- Records
  std::vector<std::string> m_calls;  // "Name(arg,arg)" in order
  std::vector<BoxCall> m_boxes;
  std::vector<std::string> m_browseTitles;
  std::vector<std::vector<MenuItem>> m_menus;
  std::vector<std::string> m_navigations;
  std::vector<std::string> m_aboutBoxes;
  std::vector<std::pair<unsigned, std::string>> m_aboutItems;
  std::map<unsigned, uint32_t> m_timers;   // active timers and their periods
  std::map<unsigned, std::string> m_tray;  // icons shown, with their tips
  std::vector<InstallOutcome> m_outcomes;  // as the dialog reported them
  std::vector<std::string> m_details;      // the lines no box says
  uint64_t m_nTransferTotal = 0;
  std::optional<int> m_quitCode;  // the first quit request
  int m_nQuitRequests = 0;
  std::string m_strCaption;
  bool m_bWindowVisible = false;
  ShowCmd m_lastShow = ShowCmd::Hide;
  bool m_bBrowserVisible = true;
  bool m_bInitResult = false;  // what OnInitDialog returned in DoModal

 private:
  void Record(std::string strCall) { m_calls.push_back(std::move(strCall)); }
  void AddControls();

  std::unique_ptr<IEventLoop> m_pOwnLoop;
  IEventLoop* m_pLoop;
  IWindowEvents* m_pEvents = nullptr;
  bool m_bInModal = false;
  std::vector<FakeControl> m_controls;  // in window (tab) order
  Rect m_rcWindow{100, 100, 100 + 840, 100 + 484};
};

// The face: application boxes recorded, dialog windows made as FakeWindows
// on one shared loop.
class FakeFace : public IFace {
 public:
  FakeFace();
  ~FakeFace() override;
  IEventLoop& Loop() override { return *m_pLoop; }
  void ShowAppMessage(const std::string& strText, const std::string& strCaption) override;
  std::unique_ptr<IWindow> CreateDialogWindow() override;

  // (text, caption) of every application box.
  std::vector<std::pair<std::string, std::string>> m_appMessages;
  // Configures each window before it is handed out (scripts, m_onShown).
  std::function<void(FakeWindow&)> m_onCreate;
  int m_nWindowsCreated = 0;

 private:
  std::unique_ptr<IEventLoop> m_pLoop;
};

}  // namespace veltroy::test
