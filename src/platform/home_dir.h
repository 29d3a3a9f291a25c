// The user's home directory: $HOME, else the password database.
#pragma once

#include <string>

namespace veltroy {

// Without a trailing separator; empty when there is none.
std::string HomeDirectory();

}  // namespace veltroy
