// Entry of the Windows window face for veltroy-setup.
#pragma once

#include "frontend/console/uninstall_command.h"

namespace veltroy::win32 {

// True when the window face should run: no --silent, --help, -h or
// --version (those are the console face's).
bool WantsWindow(int argc, char** argv);

// Runs the installer with the window face; returns the exit status.
int RunWindowed(int argc, char** argv);

// The uninstall's question and messages as boxes; none with --silent.
console::UninstallBoxes UninstallBoxes(int argc, char** argv);

}  // namespace veltroy::win32
