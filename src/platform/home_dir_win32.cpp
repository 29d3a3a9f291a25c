#include "platform/home_dir.h"

#include "platform/known_folder_win32.h"

namespace veltroy {

std::string HomeDirectory() { return KnownFolder(FOLDERID_Profile); }

std::string StateHomeDirectory() { return KnownFolder(FOLDERID_LocalAppData); }

}  // namespace veltroy
