#include "frontend/win32/win32_main.h"

#include <string>

#include "app/setup_app.h"
#include "frontend/console/console_args.h"
#include "frontend/win32/win32_face.h"
#include "platform/run_log.h"
#include "platform/shown_path.h"
#include "platform/ui_texts.h"
#include "platform/win32_text.h"
#include "ui/run_setup.h"

namespace veltroy::win32 {
namespace {

// A console program started from the desktop gets a console window of its
// own; the window face has no use for it. One started from a command prompt
// shares the prompt's console, which stays.
void LeaveOwnConsole() {
  DWORD pids[2];
  if (GetConsoleWindow() && GetConsoleProcessList(pids, 2) == 1) FreeConsole();
}

}  // namespace

bool WantsWindow(int argc, char** argv) { return !console::AsksForConsole(argc, argv); }

console::UninstallBoxes UninstallBoxes(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::string(argv[i]) == "--silent") return {};
  console::UninstallBoxes boxes;
  boxes.fnAsk = [](const std::string& strQuestion) {
    return MessageBoxW(nullptr, Widen(ShowPathsIn(strQuestion)).c_str(), L"卸载",
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) == IDYES;
  };
  boxes.fnTell = [](const std::string& strText, bool bError) {
    MessageBoxW(nullptr, Widen(ShowPathsIn(strText)).c_str(), bError ? L"错误" : L"卸载",
                MB_OK | MB_SETFOREGROUND | (bError ? MB_ICONERROR : MB_ICONINFORMATION));
  };
  return boxes;
}

int RunWindowed(int argc, char** argv) {
  LeaveOwnConsole();
  const std::string strLog = console::LogFileArgument(argc, argv);
  std::string strError;
  if (!strLog.empty() && !OpenRunLog(strLog, strError))
    MessageBoxW(nullptr, Widen(FormatText(UiText::kCannotWriteLog, strLog.c_str(), strError.c_str())).c_str(), L"错误",
                MB_OK | MB_ICONWARNING);
  RunLog("veltroy-setup started with the window");
  // The application owns the threads of the run; the face's web panel takes
  // its fetches from them, so the application outlives the face.
  CSetupApp setupApp;
  CWin32Face face(&setupApp.Threads());
  if (!face.Ready()) {
    MessageBoxW(nullptr, L"无法启动安装程序窗口，请以 --silent 运行安装程序。", L"错误", MB_OK | MB_ICONERROR);
    return 255;
  }
  console::ApplyNetworkArguments(argc, argv, setupApp, [](const std::string& strLine) { RunLog(strLine); });
  return RunSetup(setupApp, face);
}

}  // namespace veltroy::win32
