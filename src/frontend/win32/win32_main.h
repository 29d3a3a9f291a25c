// Entry of the Windows window face for veltroy-setup.
#pragma once

namespace veltroy::win32 {

// True when the window face should run: no --silent, --help, -h or
// --version (those are the console face's).
bool WantsWindow(int argc, char** argv);

// Runs the installer with the window face; returns the exit status.
int RunWindowed(int argc, char** argv);

}  // namespace veltroy::win32
