#include "frontend/win32/message_box.h"

#include <vector>

#include "frontend/win32/modal_quit.h"
#include "platform/shown_path.h"
#include "platform/win32_text.h"

namespace veltroy::win32 {
namespace {

// The order must be that of the buttons on the box, since an answer's index selects the
// MB_DEFBUTTON flag: kIdCancel in RetryCancel has index 1 and gives MB_DEFBUTTON2.
std::vector<int> AnswersOf(MsgButtons buttons) {
  switch (buttons) {
    case MsgButtons::YesNo:
      return {kIdYes, kIdNo};
    case MsgButtons::AbortRetryIgnore:
      return {kIdAbort, kIdRetry, kIdIgnore};
    case MsgButtons::RetryCancel:
      return {kIdRetry, kIdCancel};
    case MsgButtons::Ok:
      break;
  }
  return {kIdOk};
}

// The box of the innermost RunMessageBox of this thread, caught when it is
// activated (a box opened from inside a box has a capture of its own).
thread_local HWND* g_pCapture = nullptr;

LRESULT CALLBACK CatchBox(int nCode, WPARAM wParam, LPARAM lParam) {
  if (nCode == HCBT_ACTIVATE && g_pCapture && !*g_pCapture) {
    wchar_t szClass[16] = {};
    HWND hwnd = reinterpret_cast<HWND>(wParam);
    // #32770 is the system's dialog class. Only the first such window is kept, so a later
    // activation cannot replace the handle.
    if (GetClassNameW(hwnd, szClass, 16) && wcscmp(szClass, L"#32770") == 0) *g_pCapture = hwnd;
  }
  return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

}  // namespace

UINT MessageBoxStyle(MsgButtons buttons, MsgIcon icon, int nDefaultButton) {
  UINT uType = MB_OK;
  if (buttons == MsgButtons::YesNo) uType = MB_YESNO;
  if (buttons == MsgButtons::AbortRetryIgnore) uType = MB_ABORTRETRYIGNORE;
  if (buttons == MsgButtons::RetryCancel) uType = MB_RETRYCANCEL;
  switch (icon) {
    case MsgIcon::Warning:
      uType |= MB_ICONWARNING;
      break;
    case MsgIcon::Error:
      uType |= MB_ICONERROR;
      break;
    case MsgIcon::Question:
      uType |= MB_ICONQUESTION;
      break;
    case MsgIcon::Information:
      uType |= MB_ICONINFORMATION;
      break;
    case MsgIcon::None:
      break;
  }
  static const UINT kDefault[] = {MB_DEFBUTTON1, MB_DEFBUTTON2, MB_DEFBUTTON3};
  const std::vector<int> answers = AnswersOf(buttons);
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] == nDefaultButton) uType |= kDefault[i];
  }
  return uType;
}

int RunMessageBox(IEventLoop& loop, HWND hOwner, const std::string& strText, const std::string& strCaption,
                  MsgButtons buttons, MsgIcon icon, int nDefaultButton) {
  HWND hBox = nullptr;
  HWND* pOuter = g_pCapture;
  g_pCapture = &hBox;
  HHOOK hHook = SetWindowsHookExW(WH_CBT, &CatchBox, nullptr, GetCurrentThreadId());
  const int nNeutral = NeutralAnswer(buttons);
  int nAnswer = 0;
  {
    CModalQuitWatch watch(loop, [&hBox, nNeutral] {
      if (hBox) PostMessageW(hBox, WM_COMMAND, static_cast<WPARAM>(nNeutral), 0);
    });
    // A box for a hidden owner still comes to the front: the user asked
    // for it from the tray.
    UINT uType = MessageBoxStyle(buttons, icon, nDefaultButton) | MB_SETFOREGROUND;
    if (!hOwner) uType |= MB_TASKMODAL;
    nAnswer = MessageBoxW(hOwner, Widen(ShowPathsIn(strText)).c_str(), Widen(strCaption).c_str(), uType);
  }
  if (hHook) UnhookWindowsHookEx(hHook);
  g_pCapture = pOuter;
  if (loop.QuitRequested()) return nNeutral;
  for (int nKnown : AnswersOf(buttons)) {
    if (nAnswer == nKnown) return nAnswer;
  }
  return nNeutral;
}

}  // namespace veltroy::win32
