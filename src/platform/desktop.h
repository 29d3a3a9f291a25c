// The current user's desktop folder: $XDG_DESKTOP_DIR, else XDG_DESKTOP_DIR
// of ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs, else ~/Desktop. Created
// when missing.
#pragma once

#include <string>

namespace veltroy {

// Without a trailing separator. Empty when there is no home directory; the
// folder may still be missing when it could not be created.
std::string DesktopFolder();

}  // namespace veltroy
