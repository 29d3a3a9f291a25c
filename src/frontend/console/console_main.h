// The face without a window: silent and console installs, --help, --version.
#pragma once

namespace veltroy::console {

// Runs veltroy-setup without a window; returns the process exit status.
int Run(int argc, char** argv);

}  // namespace veltroy::console
