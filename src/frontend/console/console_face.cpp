#include "frontend/console/console_face.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/console_io.h"
#include "platform/run_log.h"
#include "platform/shown_path.h"
#include "platform/ui_texts.h"
#include "ui/dialog_ids.h"

namespace veltroy::console {

namespace {

// Paths in it as this system shows them (C:\X on Windows).
void WriteErr(const std::string& line) {
  std::fputs(ShowPathsIn(line).c_str(), stderr);
  std::fflush(stderr);
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", while 1048575, one byte short of a
// MiB, gives "1024.0 KiB".
std::string Human(uint64_t n) {
  char sz[32];
  if (n >= (uint64_t{1} << 20))
    std::snprintf(sz, sizeof sz, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  else if (n >= 1024)
    std::snprintf(sz, sizeof sz, "%.1f KiB", static_cast<double>(n) / 1024);
  else
    std::snprintf(sz, sizeof sz, "%llu B", static_cast<unsigned long long>(n));
  return sz;
}

// One of our own lines on stderr ("veltroy-setup: ..."), and in the log.
void Tell(const std::string& strLine) {
  WriteErr("veltroy-setup: " + strLine + "\n");
  RunLog(strLine);
}

}  // namespace

// Completion outweighs an earlier network error, so a run that lost its connection, retried and
// finished gives 0. A write failure turns even a completed install into 1.
int ExitStatus(int nQuitCode, const ConsoleOutcome& outcome) {
  if (nQuitCode == 255 || (outcome.bNetworkErrorShown && !outcome.bInstallComplete)) return 255;
  return outcome.bInstallComplete && !outcome.writeFailure ? 0 : 1;
}

std::string BoxLine(const std::string& strCaption, const std::string& strText) {
  // The box's first line as the product wrote it; a line we added (the
  // system's reason) follows on a line of its own, indented.
  const size_t nl = strText.find('\n');
  // Without a line break nl is npos and substr takes the whole text.
  std::string text = strText.substr(0, nl);
  for (char& c : text)
    if (c == '\r') c = ' ';
  std::string line = "[" + strCaption + "] " + text + "\n";
  if (nl != std::string::npos) {
    for (char c : strText.substr(nl + 1)) line += c == '\n' ? std::string("\n    ") : std::string(1, c);
    // The loop indents only after the breaks it meets, so the first added line gets its indent
    // here. Caption X with "A\nB\nC" gives "[X] A", then B and C on lines of their own, four
    // spaces in.
    line.insert(line.find('\n') + 1, "    ");
    line += "\n";
  }
  return line;
}

// MessageBox settles RetryCancel itself in an unattended run, so Cancel is reached from there only
// when input ends in an interactive run and the box has no default button.
int SilentAnswer(MsgButtons buttons) {
  switch (buttons) {
    case MsgButtons::YesNo:
      return kIdYes;
    case MsgButtons::AbortRetryIgnore:
      return kIdAbort;
    case MsgButtons::RetryCancel:
      return kIdCancel;
    default:
      return kIdOk;
  }
}

// Blanks are dropped wherever they stand and only ASCII letters are lowered, so " Y es" counts as
// yes. The result 0 makes MessageBox ask again.
int ParseAnswer(MsgButtons buttons, const std::string& strLine) {
  std::string a;
  for (char c : strLine)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
      a += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  switch (buttons) {
    case MsgButtons::YesNo:
      if (a == "y" || a == "yes") return kIdYes;
      if (a == "n" || a == "no") return kIdNo;
      return 0;
    case MsgButtons::AbortRetryIgnore:
      if (a == "a" || a == "abort") return kIdAbort;
      if (a == "r" || a == "retry") return kIdRetry;
      if (a == "i" || a == "ignore") return kIdIgnore;
      return 0;
    case MsgButtons::RetryCancel:
      if (a == "r" || a == "retry") return kIdRetry;
      if (a == "c" || a == "cancel") return kIdCancel;
      return 0;
    default:
      return kIdOk;
  }
}

std::string ProgressLine(const std::string& strPercent, uint64_t nDone, uint64_t nTotal, double dSeconds) {
  std::string line = strPercent + "  " + Human(nDone) + " of " + Human(nTotal);
  // The first 0.2 s are left out because so short a time gives a meaningless rate.
  if (dSeconds > 0.2 && nDone > 0) {
    // The average since the start, not the current speed. 10 MiB of 40 MiB after 4 s is 2.5 MiB/s,
    // and the remaining 30 MiB give "0:12 left". Minutes are not carried into hours: 3725 s reads
    // "62:05".
    double rate = static_cast<double>(nDone) / dSeconds;
    line += "  " + Human(static_cast<uint64_t>(rate)) + "/s";
    if (nTotal > nDone && rate > 0) {
      uint64_t left = static_cast<uint64_t>(static_cast<double>(nTotal - nDone) / rate);
      char sz[32];
      std::snprintf(sz, sizeof sz, "  %llu:%02llu left", static_cast<unsigned long long>(left / 60),
                    static_cast<unsigned long long>(left % 60));
      line += sz;
    }
  }
  return line;
}

// The dialog's window on a terminal.
class CConsoleWindow : public IWindow {
 public:
  // Options and outcome stay in the face, which must therefore outlive the window.
  explicit CConsoleWindow(CConsoleFace& face) : m_face(face), m_opts(face.m_options) {}
  ~CConsoleWindow() override;

  int DoModal(IWindowEvents& events) override;
  IEventLoop& Loop() override { return m_face.m_loop; }

  // No controls: the install is shown through the Show* calls below, the
  // directory and carrier come from the command line (or the dialog's
  // default directory).
  bool HasControl(int) const override { return true; }
  void ShowControl(int, bool) override {}
  void EnableControl(int, bool) override {}
  void SetControlText(int, const std::string&) override {}
  std::string GetControlText(int) const override { return {}; }
  void CheckRadioButton(int, int, int) override {}
  int GetCheckedRadioButton(int, int) const override { return 0; }
  void SetProgressRange(int, int, int) override {}
  void SetProgressPos(int, int) override {}
  std::vector<int> ChildControls() const override { return {}; }
  Rect GetControlRect(int) const override { return {}; }
  void MoveControl(int, const Rect&, bool) override {}
  Rect GetWindowRect() const override { return {}; }
  void MoveWindow(const Rect&, bool) override {}
  void SetCaption(const std::string& strCaption) override { m_strCaption = strCaption; }
  void ShowWindow(ShowCmd) override {}
  void SetForegroundWindow() override {}
  void AddAboutMenuItem(unsigned, const std::string&) override {}
  int MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon,
                 int nDefaultButton) override;
  std::optional<std::string> BrowseForFolder(const std::string&) override { return std::nullopt; }
  void ShowAboutBox(const std::string&) override {}
  unsigned TrackPopupMenu(const std::vector<MenuItem>&) override { return 0; }
  bool TrayAdd(unsigned, const std::string&) override { return false; }
  bool TrayDelete(unsigned) override { return false; }
  void Navigate(const std::string& strUrl) override;
  void SetBrowserVisible(bool) override {}
  void SetTimer(unsigned nId, uint32_t nMs) override;
  void KillTimer(unsigned nId) override;
  void PostQuit(int nCode) override;
  void ReportOutcome(const InstallOutcome& outcome) override;
  void ReportDetail(const std::string& strLine) override;
  void SetTransferTotal(uint64_t nTotalBytes) override { m_nTotalBytes = nTotalBytes; }
  uint32_t StallTimeoutMs() const override { return m_opts.nStallTimeoutMs; }
  void ShowDirectory(const std::string& strDir) override { m_strDir = strDir; }
  std::optional<std::string> ChosenDirectory() const override { return m_strDir; }
  std::optional<int> ChosenCarrier() const override { return m_opts.nCarrier; }
  void ShowInstalling(bool bInstalling) override;
  void ShowProgress(const std::string& strPercent, double dPercent) override;

 private:
  void NextReport();
  void MaybeQuit();
  void OnSignal();
  std::string ReadLine(bool& bOk);
  void EndProgressLine();

  CConsoleFace& m_face;
  const ConsoleOptions& m_opts;
  IWindowEvents* m_pEvents = nullptr;
  std::string m_strDir;  // the install directory
  static constexpr int kMaxAutoRetries = 3;
  // Counts over the whole life of the window and is not reset when a connection succeeds again.
  int m_nAutoRetries = 0;
  std::string m_strCaption;
  std::map<unsigned, IEventLoop::TimerId> m_timers;

  // Step reports, one at a time so the dispatcher sees them in order.
  std::deque<std::string> m_reports;
  std::unique_ptr<CHttpGet> m_pGet;
  // Stays true from the start of one report until the queue is found empty, also for a local page,
  // for which m_pGet is null.
  bool m_bReportBusy = false;

  // A quit waits for the reports still on their way, but never past this.
  std::optional<int> m_pendingQuit;
  uint64_t m_nQuitDeadlineMs = 0;
  // 0 until the dialog starts its closing timer.
  uint64_t m_nClosingStartMs = 0;
  IEventLoop::TimerId m_quitTimer = 0;

  // Progress.
  uint64_t m_nTotalBytes = 0;
  uint64_t m_nStartMs = 0;
  // Kept apart from the log's tenth below, since a redrawn terminal line does not use this one. -1
  // lets the very first report through, at 0% too.
  int m_nLastDecile = -1;
  int m_nLoggedDecile = -1;
  // True while stdout ends in a redrawn line without a line break.
  bool m_bLineOpen = false;
  bool m_bStatusShown = false;
  // Input read past the current answer, kept for the next question.
  std::string m_strStdinBuffer;
};

// The timer and signal callbacks capture this window, so they have to be off the loop before it
// goes. The signal descriptor is only unwatched, not closed.
CConsoleWindow::~CConsoleWindow() {
  for (auto& [id, t] : m_timers) m_face.m_loop.KillTimer(t);
  if (m_quitTimer != 0) m_face.m_loop.KillTimer(m_quitTimer);
  if (m_opts.nSignalFd >= 0) m_face.m_loop.UnwatchFd(m_opts.nSignalFd);
}

int CConsoleWindow::DoModal(IWindowEvents& events) {
  m_pEvents = &events;
  m_face.m_outcome.bDialogRan = true;
  IEventLoop& loop = m_face.m_loop;
  m_nStartMs = loop.NowMs();

  if (m_opts.nSignalFd >= 0) loop.WatchFd(m_opts.nSignalFd, IEventLoop::kRead, [this](unsigned) { OnSignal(); });

  bool bInit = events.OnInitDialog();
  // Without a disk the dialog would wait with an empty field; a directory
  // given on the command line still makes an install possible.
  if (m_opts.strDir) m_strDir = *m_opts.strDir;
  if (!bInit && !m_opts.strDir) {
    PostQuit(0);
  } else if (!loop.QuitRequested() && !m_pendingQuit) {
    const std::string strDirLine = FormatText(UiText::kInstallDirectory, m_strDir.c_str());
    std::fprintf(stdout, "%s\n%s\n", m_strCaption.c_str(), ShowPathsIn(strDirLine).c_str());
    RunLog(strDirLine);
    std::fflush(stdout);
    // Install pressed.
    events.OnOK();
    if (!events.IsInstalling() && !loop.QuitRequested() && !m_pendingQuit) {
      // The attempt did not start (a refused directory, no connection): no
      // one is there to try again.
      PostQuit(0);
    }
  }
  int nCode = loop.Run();
  EndProgressLine();
  events.OnDestroy();
  m_pEvents = nullptr;
  // Reports still on their way are dropped with the window.
  m_pGet.reset();
  return nCode;
}

void CConsoleWindow::ShowInstalling(bool bInstalling) {
  if (!bInstalling || m_bStatusShown) return;
  m_bStatusShown = true;
  std::fprintf(stdout, "%s\n", "正在下载安装，请稍侯...");
  std::fflush(stdout);
  m_nStartMs = m_face.m_loop.NowMs();
}

void CConsoleWindow::ShowProgress(const std::string& strText, double dPercent) {
  // The percentage follows every frame; the byte counters only whole files.
  const uint64_t total = m_nTotalBytes;
  double percent = dPercent;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  const uint64_t done = static_cast<uint64_t>(static_cast<double>(total) * percent / 100.0);
  const double secs = static_cast<double>(m_face.m_loop.NowMs() - m_nStartMs) / 1000.0;
  if (RunLogOpen()) {
    const int nTenth = std::min(10, static_cast<int>(percent / 10.0));
    if (nTenth != m_nLoggedDecile) {
      m_nLoggedDecile = nTenth;
      RunLog("progress " + ProgressLine(strText, done, total, secs));
    }
  }
  if (m_opts.bRedrawProgress) {
    std::fprintf(stdout, "\r\033[K%s", ProgressLine(strText, done, total, secs).c_str());
    std::fflush(stdout);
    m_bLineOpen = true;
    return;
  }
  // One line per tenth.
  int decile = static_cast<int>(percent / 10.0);
  if (decile > 10) decile = 10;
  if (decile != m_nLastDecile) {
    m_nLastDecile = decile;
    std::fprintf(stdout, "%s\n", ProgressLine(strText, done, total, secs).c_str());
    std::fflush(stdout);
  }
}

void CConsoleWindow::EndProgressLine() {
  if (!m_bLineOpen) return;
  std::fputs("\n", stdout);
  std::fflush(stdout);
  m_bLineOpen = false;
}

// bOk tells an empty answer from none: it stays false when there is no input to watch, when input
// ends, or when the loop stops before a full line has arrived.
std::string CConsoleWindow::ReadLine(bool& bOk) {
  // A nested loop, so that socket events go on while the user thinks.
  IEventLoop& loop = m_face.m_loop;
  bool bDone = false;
  bOk = false;
  std::string line;
  // Answers typed ahead are already here.
  if (size_t nl = m_strStdinBuffer.find('\n'); nl != std::string::npos) {
    line = m_strStdinBuffer.substr(0, nl);
    m_strStdinBuffer.erase(0, nl + 1);
    bOk = true;
    return line;
  }
  const int nStdin = StdinWatchFd();
  if (nStdin < 0) return line;
  loop.WatchFd(nStdin, IEventLoop::kRead, [&](unsigned) {
    char buf[256];
    const long n = ReadStdin(buf, sizeof buf);
    // End of input or a read error. An unfinished line stays in the buffer and is not taken as an
    // answer.
    if (n <= 0) {
      bDone = true;
      return;
    }
    // A line may come in several reads, and one read may hold several lines. From "y\nn\n" this
    // call returns "y", and "n\n" waits for the next question.
    m_strStdinBuffer.append(buf, static_cast<size_t>(n));
    size_t nl = m_strStdinBuffer.find('\n');
    if (nl != std::string::npos) {
      line = m_strStdinBuffer.substr(0, nl);
      m_strStdinBuffer.erase(0, nl + 1);
      bOk = true;
      bDone = true;
    }
  });
  loop.RunUntil([&] { return bDone; });
  // The handler refers to locals of this call, so the watch must end before they do.
  loop.UnwatchFd(nStdin);
  return line;
}

int CConsoleWindow::MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon,
                               int nDefaultButton) {
  EndProgressLine();
  WriteErr(BoxLine(strCaption, strText));
  RunLog("box [" + strCaption + "] " + strText);
  // Without a user, a lost connection is retried a few times (the dialog
  // waits longer before each), then given up.
  if (!m_opts.bInteractive && buttons == MsgButtons::RetryCancel) {
    // The counter is raised before the test: the first three such boxes answer Retry, the fourth
    // and later ones Cancel.
    const int nAnswer = ++m_nAutoRetries <= kMaxAutoRetries ? kIdRetry : kIdCancel;
    RunLog(std::string("answered ") + MsgResultName(nAnswer) + " without asking");
    return nAnswer;
  }
  // A box with only an OK button does not hold up an interactive run either.
  if (!m_opts.bInteractive || buttons == MsgButtons::Ok) {
    const int nAnswer = SilentAnswer(buttons);
    if (buttons != MsgButtons::Ok) RunLog(std::string("answered ") + MsgResultName(nAnswer) + " without asking");
    return nAnswer;
  }
  const char* prompt = Text(buttons == MsgButtons::YesNo         ? UiText::kPromptYesNo
                            : buttons == MsgButtons::RetryCancel ? UiText::kPromptRetryCancel
                                                                 : UiText::kPromptAbortRetryIgnore);
  for (;;) {
    WriteErr(prompt);
    bool bOk = false;
    std::string line = ReadLine(bOk);
    // End of input or a quit while asking: the default answer.
    if (!bOk || m_face.m_loop.QuitRequested()) return nDefaultButton != 0 ? nDefaultButton : SilentAnswer(buttons);
    // Anything ParseAnswer does not know gives 0 and the prompt is written again.
    if (int a = ParseAnswer(buttons, line)) {
      RunLog(std::string("answered ") + MsgResultName(a));
      return a;
    }
  }
}

void CConsoleWindow::Navigate(const std::string& strUrl) {
  m_reports.push_back(strUrl);
  // While a report is under way the address just joins the queue, and NextReport picks it up when
  // its turn comes.
  if (!m_bReportBusy) NextReport();
}

void CConsoleWindow::NextReport() {
  if (m_reports.empty()) {
    m_bReportBusy = false;
    MaybeQuit();
    return;
  }
  m_bReportBusy = true;
  std::string url = m_reports.front();
  m_reports.pop_front();
  auto complete = [this, url](int nStatus) {
    m_face.m_loop.Post([this] {
      m_pGet.reset();
      NextReport();
    });
    if (m_pEvents) m_pEvents->OnReportAnswered(url, nStatus);
    // Every load counts, a failed one too.
    if (m_pEvents) m_pEvents->OnNavigateComplete2(url);
  };
  HttpUrl parsed;
  if (!ParseHttpUrl(url, parsed)) {
    // The local page of other groups: loaded at once.
    m_face.m_loop.Post([complete] { complete(200); });
    return;
  }
  m_pGet = std::make_unique<CHttpGet>(m_face.m_loop, parsed, 10000, complete);
  // Reports go the way the install goes (no_proxy included).
  if (m_opts.pProxyRoute != nullptr) m_pGet->SetProxy(m_opts.pProxyRoute->For(parsed.strHost));
  m_pGet->Start();
}

void CConsoleWindow::SetTimer(unsigned nId, uint32_t nMs) {
  // Starting an id again replaces its timer. Otherwise the old one would go on firing with its
  // handle lost.
  KillTimer(nId);
  // PostQuit measures its deadline from this moment.
  if (nId == kClosingTimer) m_nClosingStartMs = m_face.m_loop.NowMs();
  m_timers[nId] = m_face.m_loop.StartTimer(nMs, true, [this, nId] {
    if (m_pEvents) m_pEvents->OnTimer(nId);
  });
}

void CConsoleWindow::KillTimer(unsigned nId) {
  auto it = m_timers.find(nId);
  if (it == m_timers.end()) return;
  m_face.m_loop.KillTimer(it->second);
  m_timers.erase(it);
}

void CConsoleWindow::PostQuit(int nCode) {
  IEventLoop& loop = m_face.m_loop;
  if (loop.QuitRequested()) return;
  // The first quit code is kept. Later calls change neither code nor deadline and only check again
  // whether the loop can end.
  if (!m_pendingQuit) {
    m_pendingQuit = nCode;
    // Reports on their way may finish, within the closing timer's 10 s.
    const uint64_t now = loop.NowMs();
    // With the closing timer started at 50000 ms and its 10 s, a quit posted at 53000 waits until
    // 60000 at the latest, so the timer below gets 7000 ms. If the deadline has passed no timer is
    // started and MaybeQuit ends the loop at once.
    m_nQuitDeadlineMs = m_nClosingStartMs != 0 ? m_nClosingStartMs + kClosingTimerMs : now + kClosingTimerMs;
    if (m_nQuitDeadlineMs > now)
      m_quitTimer = loop.StartTimer(static_cast<uint32_t>(m_nQuitDeadlineMs - now), false, [this] {
        // Cleared because the timer has fired and there is nothing left for the destructor to
        // kill.
        m_quitTimer = 0;
        m_face.m_loop.Quit(*m_pendingQuit);
      });
  }
  MaybeQuit();
}

void CConsoleWindow::MaybeQuit() {
  if (!m_pendingQuit || m_face.m_loop.QuitRequested()) return;
  // The flag covers the queue too, as NextReport clears it only when no report is left.
  if (m_bReportBusy && m_face.m_loop.NowMs() < m_nQuitDeadlineMs) return;
  if (m_quitTimer != 0) {
    m_face.m_loop.KillTimer(m_quitTimer);
    m_quitTimer = 0;
  }
  m_face.m_loop.Quit(*m_pendingQuit);
}

// The flags add up over the run and are not cleared. ExitStatus weighs them against each other.
void CConsoleWindow::ReportOutcome(const InstallOutcome& outcome) {
  ConsoleOutcome& mine = m_face.m_outcome;
  switch (outcome.kind) {
    case InstallOutcome::Kind::kComplete:
      mine.bInstallComplete = true;
      return;
    case InstallOutcome::Kind::kNetworkError:
      mine.bNetworkErrorShown = true;
      return;
    case InstallOutcome::Kind::kWriteFailed:
      EndProgressLine();
      Tell(FormatText(UiText::kCannotWriteFile, outcome.strFile.c_str(), outcome.strReason.c_str()));
      mine.writeFailure = outcome;
      return;
    case InstallOutcome::Kind::kStopped:
      // No user is there to wait for.
      EndProgressLine();
      Tell(Text(UiText::kStoppedIncomplete));
      // The quit code 0 does not stand for success: without bInstallComplete ExitStatus gives 1,
      // or 255 after a network error.
      PostQuit(0);
      return;
  }
}

void CConsoleWindow::ReportDetail(const std::string& strLine) {
  EndProgressLine();
  WriteErr("veltroy-setup: " + strLine + "\n");  // the dialog has logged it
}

void CConsoleWindow::OnSignal() {
  // Comes first, because a byte left in the pipe could wake this handler again and pass for a
  // second interrupt.
  CInterruptWatch::Drain(m_opts.nSignalFd);
  EndProgressLine();
  if (m_face.m_outcome.bInterrupted) {
    // A second interrupt: no more waiting.
    Tell(Text(UiText::kInterruptedAgain));
    // A code already waiting is kept. Quit is then called directly, past MaybeQuit, so reports
    // under way are no longer waited for.
    if (!m_pendingQuit) m_pendingQuit = 0;
    m_face.m_loop.Quit(*m_pendingQuit);
    return;
  }
  m_face.m_outcome.bInterrupted = true;
  Tell(Text(UiText::kInterrupted));
  // The confirmed exit of the dialog: step 4, then the end. Files are only
  // ever renamed into place whole, so nothing half-written stays behind.
  if (m_pEvents)
    m_pEvents->OnEndRequested();
  else
    PostQuit(0);
}

CConsoleFace::CConsoleFace(IEventLoop& loop, ConsoleOptions options) : m_loop(loop), m_options(std::move(options)) {}
CConsoleFace::~CConsoleFace() = default;

// Works without a dialog window, so LoadConfiguration can report a failed check through it.
void CConsoleFace::ShowAppMessage(const std::string& strText, const std::string& strCaption) {
  WriteErr(BoxLine(strCaption, strText));
  RunLog("box [" + strCaption + "] " + strText);
}

std::unique_ptr<IWindow> CConsoleFace::CreateDialogWindow() { return std::make_unique<CConsoleWindow>(*this); }

}  // namespace veltroy::console
