/*
 * Settles which directory to remove, turns it into an UninstallPlan, asks for a yes unless the run
 * is silent, and then carries the plan out. The plan is made before the question, so a directory
 * that PlanUninstall refuses ends the run without asking. Each outcome is reported through Tell,
 * and anything short of a complete removal returns 1.
 */
#include "frontend/console/uninstall_command.h"

#include <cstdio>
#include <cstring>

#include "app/build_config.h"
#include "app/setup_app.h"
#include "install/uninstall.h"
#include "platform/console_io.h"
#include "platform/desktop.h"
#include "platform/run_log.h"
#include "platform/shell_link.h"
#include "platform/shown_path.h"
#include "platform/ui_texts.h"

namespace veltroy::console {
namespace {

constexpr int kEntryMainExe = 114;
constexpr int kEntryProductName = 115;
constexpr int kEntryShortcutName = 119;
constexpr int kEntryRegKeyPath = 120;

// The log and the box get the text as given; only the terminal line passes through ShowPathsIn.
// Without fnTell the log and the terminal are the whole report.
void Tell(const UninstallBoxes& boxes, const std::string& strText, bool bError) {
  RunLog(strText);
  std::fprintf(bError ? stderr : stdout, "veltroy-setup: %s\n", ShowPathsIn(strText).c_str());
  std::fflush(bError ? stderr : stdout);
  if (boxes.fnTell) boxes.fnTell(strText, bError);
}

// y or n on the terminal; false at the end of the input.
bool AskOnTerminal(const std::string& strQuestion) {
  for (;;) {
    std::fprintf(stderr, "veltroy-setup: %s %s", ShowPathsIn(strQuestion).c_str(), Text(UiText::kPromptYesNo));
    std::fflush(stderr);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return false;
    // Only the first character counts: "yes" and "Y" agree, while an empty line or "ok" brings the
    // question again.
    if (line[0] == 'y' || line[0] == 'Y') return true;
    if (line[0] == 'n' || line[0] == 'N') return false;
  }
}

}  // namespace

int RunUninstallCommand(const UninstallOptions& options, const UninstallBoxes& boxes) {
  CSetupApp app;
  std::string strProduct, strMainExe, strShortcut, strRegKey;
  app.LoadConfigString(strProduct, kEntryProductName);
  app.LoadConfigString(strMainExe, kEntryMainExe);
  app.LoadConfigString(strShortcut, kEntryShortcutName);
  app.LoadConfigString(strRegKey, kEntryRegKeyPath);
  const std::string strKeyName = strProduct;

  std::string strDir = options.strDir;
  if (!options.bHasDir) {
    if (std::optional<std::string> registered = RegisteredInstallDir(strKeyName)) strDir = *registered;
  }
  if (strDir.empty()) {
    Tell(boxes, FormatText(UiText::kUninstallNotFound, strProduct.c_str()), true);
    return 1;
  }
  // back() needs a non-empty string, which the check above ensures. "/opt/app" becomes
  // "/opt/app/", and a path that already ends in a slash stays as it is.
  if (strDir.back() != '/') strDir += '/';
  RunLog("uninstall of " + strDir);

  std::string strWhy;
  std::optional<UninstallPlan> plan = PlanUninstall(strDir, strWhy);
  if (!plan) {
    Tell(boxes, strWhy, true);
    return 1;
  }
  if (!options.bSilent) {
    const std::string strQuestion = FormatText(UiText::kUninstallQuestion, strProduct.c_str(), strDir.c_str());
    bool bYes = false;
    // A box wins over the terminal. The terminal needs both streams, since the question goes to
    // stderr and the answer comes from stdin; stdout may be redirected.
    if (boxes.fnAsk) {
      bYes = boxes.fnAsk(strQuestion);
    } else if (IsTerminal(StdStream::kIn) && IsTerminal(StdStream::kErr)) {
      bYes = AskOnTerminal(strQuestion);
    } else {
      Tell(boxes, Text(UiText::kUninstallNeedsAnswer), true);
      return 1;
    }
    if (!bYes) {
      Tell(boxes, Text(UiText::kUninstallDeclined), true);
      return 1;
    }
  }

  UninstallTarget target;
  target.strDir = strDir;
  target.strKeyName = strKeyName;
  target.strMainExe = strMainExe;
  const std::string strDesktop = DesktopFolder();
  // Both parts are needed for a real path, so the target's shortcut path stays empty if either is
  // missing.
  if (!strDesktop.empty() && !strShortcut.empty())
    target.strShortcutPath = strDesktop + "/" + strShortcut + kShellLinkSuffix;
  target.strPublicModeKey = strRegKey;
  const UninstallReport report = RunUninstall(target, *plan);
  RunLog("uninstall: " + std::to_string(report.nRemoved) + " files and " + std::to_string(report.nDirsRemoved) +
         " directories removed");
  if (!report.Complete()) {
    std::string strAll;
    // Joined into one text so that a window face shows a single box: "a" and "b" become "a\nb",
    // with no leading line break.
    for (const std::string& strLine : report.failed) strAll += (strAll.empty() ? "" : "\n") + strLine;
    Tell(boxes, strAll, true);
    return 1;
  }
  Tell(boxes, FormatText(UiText::kUninstallDone, strProduct.c_str(), strDir.c_str()), false);
  return 0;
}

}  // namespace veltroy::console
