// Entry of the window face for veltroy-setup.
#pragma once

namespace veltroy::qt {

// True when the window face should run: no --silent, --help or --version,
// and a display that Qt's platform plugin can open (QT_QPA_PLATFORM=offscreen
// counts, for tests).
bool WantsWindow(int argc, char** argv);

// Runs the installer with the window face; returns the exit status.
int RunWindowed(int argc, char** argv);

}  // namespace veltroy::qt
