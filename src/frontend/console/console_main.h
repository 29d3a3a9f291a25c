// The face without a window: silent and console installs, --help, --version.
#pragma once

#include "frontend/console/uninstall_command.h"

namespace veltroy::console {

// Runs veltroy-setup without a window; returns the process exit status:
// 0 after a completed install, 255 after a network, protocol or server error
// (and when a start-up check failed), 1 when the install ended incomplete in
// any other way. docs/silent-install.md has the details.
// With --uninstall it removes an installation instead (uninstall_command.h);
// boxes are the window face's question and message boxes, if it has them.
int Run(int argc, char** argv, const UninstallBoxes& boxes = {});

}  // namespace veltroy::console
