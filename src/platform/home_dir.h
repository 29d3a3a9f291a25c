// The user's home directory ($HOME, else the password database) and the
// configuration folder under it.
#pragma once

#include <string>

namespace veltroy {

// Without a trailing separator; empty when there is none.
std::string HomeDirectory();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path (a relative one is invalid and ignored), else <home>/.config. Without
// a trailing separator; empty when neither is known.
std::string ConfigHomeDirectory();

// Where a program keeps its state between runs: on Linux $XDG_STATE_HOME when
// it is an absolute path, else <home>/.local/state; on Windows the user's
// LocalAppData folder. Without a trailing separator; empty when unknown.
std::string StateHomeDirectory();

}  // namespace veltroy
