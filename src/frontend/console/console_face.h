// The face without a window: a terminal stands in for the dialog. Message
// boxes become lines on stderr ("[CAPTION] TEXT") with scripted answers or,
// in an interactive console, questions on the terminal; the progress bar a
// progress line; the web view real HTTP GETs of the step reports.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "frontend/console/http_get.h"
#include "net/proxy_settings.h"
#include "platform/window.h"

namespace veltroy::console {

struct ConsoleOptions {
  bool bSilent = true;           // answer boxes without asking
  bool bInteractive = false;     // ask on the terminal (stdin and stderr are terminals)
  bool bRedrawProgress = false;  // stdout is a terminal: one line redrawn in place
  std::optional<std::string> strDir;
  int nCarrier = 0;
  uint32_t nStallTimeoutMs = kDefaultStallMs;  // the install's stall time
  int nSignalFd = -1;                          // read end of the signal pipe, or -1
  // The run's proxies, read when each report is sent (the application
  // settles them once its configuration is read); null: direct.
  const ProxyRoute* pProxyRoute = nullptr;
};

// What the face learnt of the run, for the exit status.
struct ConsoleOutcome {
  bool bDialogRan = false;
  bool bInstallComplete = false;
  bool bNetworkErrorShown = false;
  bool bInterrupted = false;
  // A file of the installation that could not be written, and why.
  std::optional<InstallOutcome> writeFailure;
};

// The exit status of a run: 255 for a quit code of -1 or a network error
// before completion, 0 for a completed install, else 1 (a stopped or
// refused install, a file that could not be written).
int ExitStatus(int nQuitCode, const ConsoleOutcome& outcome);

class CConsoleFace : public IFace {
 public:
  CConsoleFace(IEventLoop& loop, ConsoleOptions options);
  ~CConsoleFace() override;
  IEventLoop& Loop() override { return m_loop; }
  void ShowAppMessage(const std::string& strText, const std::string& strCaption) override;
  std::unique_ptr<IWindow> CreateDialogWindow() override;

  const ConsoleOutcome& Outcome() const { return m_outcome; }

 private:
  friend class CConsoleWindow;
  IEventLoop& m_loop;
  ConsoleOptions m_options;
  ConsoleOutcome m_outcome;
};

// One message box as a line: "[CAPTION] TEXT"; what follows a line break in
// the text (a reason we added) comes on lines of its own, indented.
std::string BoxLine(const std::string& strCaption, const std::string& strText);
// The answer of a box in a silent run: Yes, Abort, else OK.
int SilentAnswer(MsgButtons buttons);
// A typed answer ("y", "no", "R", ...) to a box, or 0 when it is none.
int ParseAnswer(MsgButtons buttons, const std::string& strLine);
// "37.50%  12.3 MiB of 33.0 MiB  4.5 MiB/s  0:05 left"
std::string ProgressLine(const std::string& strPercent, uint64_t nDone, uint64_t nTotal, double dSeconds);

}  // namespace veltroy::console
