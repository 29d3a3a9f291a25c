// veltroy-setup --uninstall [--silent] [--dir DIR]: removes an installation
// (install/uninstall.h has the rules). The directory is --dir's, else the
// InstallLocation of the product's uninstall entry. Without --silent it asks
// first: in a box where the window face can show one (Windows), on the
// terminal otherwise; with nobody to ask it refuses.
#pragma once

#include <functional>
#include <string>

namespace veltroy::console {

// The boxes of a window face: a yes/no question, and a message (bError for
// a failure). Empty: no window, the terminal asks.
struct UninstallBoxes {
  std::function<bool(const std::string& strQuestion)> fnAsk;
  std::function<void(const std::string& strText, bool bError)> fnTell;
};

struct UninstallOptions {
  bool bSilent = false;
  bool bHasDir = false;
  std::string strDir;  // absolute, our form
};

// The exit status: 0 when the installation is gone, 1 when it was refused,
// declined or could not be finished (a file in use).
int RunUninstallCommand(const UninstallOptions& options, const UninstallBoxes& boxes);

}  // namespace veltroy::console
