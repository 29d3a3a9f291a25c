// The face without a window: silent and console installs, --help, --version.
#pragma once

namespace veltroy::console {

// Runs veltroy-setup without a window; returns the process exit status:
// 0 after a completed install, 255 after a network, protocol or server error
// (and when a start-up check failed), 1 when the install ended incomplete in
// any other way. docs/silent-install.md has the details.
int Run(int argc, char** argv);

}  // namespace veltroy::console
