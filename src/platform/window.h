// The window interface: everything the installer dialog asks of its window.
// The dialog (CSetupDlg) presents the install session; the faces implement
// this interface (Qt widgets, Win32, a terminal, a recording fake in tests).
// A face that draws the dialog template addresses its controls by their
// numeric ids; a face without controls (the console) presents the install
// through the Show*/Chosen* calls at the end and ignores the ids.
//
// Geometry is in the face's pixels: the face converts the dialog template's
// dialog units. Control rectangles are in dialog client coordinates, the
// window rectangle in screen coordinates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace veltroy {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

enum class MsgButtons { Ok, YesNo, AbortRetryIgnore, RetryCancel };
enum class MsgIcon { None, Warning, Error, Question, Information };
// The numbers of the desktop platform's answers.
enum MsgResult : int { kIdOk = 1, kIdCancel = 2, kIdAbort = 3, kIdRetry = 4, kIdIgnore = 5, kIdYes = 6, kIdNo = 7 };
// "yes", "abort", ... for logs.
inline const char* MsgResultName(int nResult) {
  static const char* const kNames[] = {"none", "ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
  return nResult >= 0 && nResult <= kIdNo ? kNames[nResult] : "?";
}

// The answer of a box that changes nothing: what a face returns for a box
// it had to close without the user (the loop was asked to quit).
inline int NeutralAnswer(MsgButtons buttons) {
  switch (buttons) {
    case MsgButtons::YesNo:
      return kIdNo;
    case MsgButtons::AbortRetryIgnore:
      return kIdAbort;
    case MsgButtons::RetryCancel:
      return kIdCancel;
    case MsgButtons::Ok:
      break;
  }
  return kIdOk;
}

enum class ShowCmd { Hide, Normal, Minimize };

// A click on the notification-area icon, as the face tells it.
enum class TrayClick { kLeft, kRight };

struct MenuItem {
  unsigned nCommand;
  std::string strText;
};

// How an install ended, as the dialog tells its window. A face without a
// user to read the boxes (the console) turns it into its exit status.
struct InstallOutcome {
  enum class Kind {
    kComplete,      // the installation is written and the main program started
    kStopped,       // the flow stopped before it was complete (no further box)
    kNetworkError,  // the network error box was shown with nCode
    kWriteFailed,   // a file of the installation could not be written
  };
  Kind kind = Kind::kComplete;
  int nCode = 0;          // kNetworkError: the box's number; kWriteFailed: the system's error number
  std::string strFile;    // kWriteFailed: the file's path
  std::string strReason;  // kWriteFailed: the system's reason
};

// How long the server may bring nothing of what the install waits for,
// unless the face says otherwise.
constexpr uint32_t kDefaultStallMs = 120000;

// What the dialog handles. The face calls these on the loop thread.
class IWindowEvents {
 public:
  virtual ~IWindowEvents() = default;
  virtual bool OnInitDialog() = 0;
  virtual void OnOK() = 0;           // command 1: Install button, Enter
  virtual void OnCancel() = 0;       // command 2: close box, Escape, tray menu
  virtual void OnBrowse() = 0;       // button 1010
  virtual void OnAboutChosen() = 0;  // the About entry was chosen
  virtual void OnMinimized() = 0;    // the user minimised the window (the face has done it)
  virtual void OnTrayClick(unsigned nIconId, TrayClick click) = 0;  // the icon of TrayAdd was clicked
  virtual void OnNavigateComplete2(const std::string& strUrl) = 0;  // a page load finished (or failed)
  // Before OnNavigateComplete2, from a face that knows it: the HTTP status
  // of the load of strUrl (0: no answer, refused or timed out).
  virtual void OnReportAnswered(const std::string& /*strUrl*/, int /*nStatus*/) {}
  virtual void OnTimer(unsigned nId) = 0;
  virtual void OnDestroy() = 0;
  // The end asked for without a question (a signal to a face without a
  // window): the same as a confirmed exit.
  virtual void OnEndRequested() {}
  // An install is under way (the Install press started one).
  virtual bool IsInstalling() const { return false; }
};

class IWindow {
 public:
  virtual ~IWindow() = default;

  // Binds the dialog, calls OnInitDialog, shows the window, runs the loop
  // until PostQuit, calls OnDestroy and returns the quit code.
  virtual int DoModal(IWindowEvents& events) = 0;
  virtual IEventLoop& Loop() = 0;

  // Controls. Unknown ids are ignored (getters return empty / false).
  virtual bool HasControl(int nId) const = 0;
  virtual void ShowControl(int nId, bool bShow) = 0;
  virtual void EnableControl(int nId, bool bEnable) = 0;
  virtual void SetControlText(int nId, const std::string& strText) = 0;
  virtual std::string GetControlText(int nId) const = 0;
  virtual void CheckRadioButton(int nFirstId, int nLastId, int nCheckId) = 0;
  virtual int GetCheckedRadioButton(int nFirstId, int nLastId) const = 0;  // 0 when none
  virtual void SetProgressRange(int nId, int nLower, int nUpper) = 0;
  virtual void SetProgressPos(int nId, int nPos) = 0;

  // Geometry.
  virtual std::vector<int> ChildControls() const = 0;  // in window order
  virtual Rect GetControlRect(int nId) const = 0;      // dialog client coordinates
  virtual void MoveControl(int nId, const Rect& rc, bool bRepaint) = 0;
  virtual Rect GetWindowRect() const = 0;  // screen coordinates
  virtual void MoveWindow(const Rect& rc, bool bRepaint) = 0;

  // The window itself.
  virtual void SetCaption(const std::string& strCaption) = 0;
  virtual void ShowWindow(ShowCmd cmd) = 0;
  virtual void SetForegroundWindow() = 0;
  // The About entry ("关于 ...(&A)...", the dialog's command nCommand) where
  // a user finds it; choosing it is OnAboutChosen.
  virtual void AddAboutMenuItem(unsigned nCommand, const std::string& strText) = 0;

  // Modal UI. Socket events keep arriving while these run (nested loop).
  virtual int MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon,
                         int nDefaultButton) = 0;
  virtual std::optional<std::string> BrowseForFolder(const std::string& strTitle) = 0;
  virtual void ShowAboutBox(const std::string& strInfo) = 0;
  // Tracks a popup menu at the cursor; returns the chosen command or 0.
  virtual unsigned TrackPopupMenu(const std::vector<MenuItem>& items) = 0;

  // Notification-area icon: false when there is no tray.
  virtual bool TrayAdd(unsigned nIconId, const std::string& strTip) = 0;
  virtual bool TrayDelete(unsigned nIconId) = 0;

  // Web panel.
  virtual void Navigate(const std::string& strUrl) = 0;
  virtual void SetBrowserVisible(bool bVisible) = 0;

  // Window timers (OnTimer) and the quit request that ends DoModal.
  virtual void SetTimer(unsigned nId, uint32_t nMs) = 0;
  virtual void KillTimer(unsigned nId) = 0;
  virtual void PostQuit(int nCode) = 0;

  // What the dialog tells a face beyond its controls; a window face that
  // shows everything in boxes and controls may ignore it.
  // The install ended (each end once; a write failure before completion).
  virtual void ReportOutcome(const InstallOutcome& /*outcome*/) {}
  // A line of the installer's own that no box says (which server, what a
  // network code means, how to pick another directory), in the run's
  // language; a face with a console prints it.
  virtual void ReportDetail(const std::string& /*strLine*/) {}
  // The run's bandwidth limit in words ("bandwidth limit: 2 MiB/s"), for a
  // window to show beside its caption; a console has it as a detail line.
  virtual void ShowLimitRate(const std::string& /*strText*/) {}
  // The bytes the install transfers in all, once the list arrived.
  virtual void SetTransferTotal(uint64_t /*nTotalBytes*/) {}
  // The stall time of the install (ms).
  virtual uint32_t StallTimeoutMs() const { return kDefaultStallMs; }

  // The install as the face presents it, without control ids. A face that
  // draws the dialog's controls may leave these (the dialog fills its
  // controls as well); a face without controls shows the install through
  // them alone.
  // The folder the install would go to, as the dialog shows it.
  virtual void ShowDirectory(const std::string& /*strDir*/) {}
  // The folder and carrier the face chose itself (nullopt: the folder
  // field's text and the checked radio button).
  virtual std::optional<std::string> ChosenDirectory() const { return std::nullopt; }
  virtual std::optional<int> ChosenCarrier() const { return std::nullopt; }
  // An install runs (true), or the window is idle again.
  virtual void ShowInstalling(bool /*bInstalling*/) {}
  // The percentage as the dialog writes it ("37.50%") and as a number.
  virtual void ShowProgress(const std::string& /*strPercent*/, double /*dPercent*/) {}
  // The status line under the progress ("": the usual one again).
  virtual void ShowStatus(const std::string& /*strText*/) {}
};

// A face: what the application needs before and around the dialog.
class IFace {
 public:
  virtual ~IFace() = default;
  virtual IEventLoop& Loop() = 0;
  // An application box without a dialog (the start-up checks).
  virtual void ShowAppMessage(const std::string& strText, const std::string& strCaption) = 0;
  virtual std::unique_ptr<IWindow> CreateDialogWindow() = 0;
};

}  // namespace veltroy
