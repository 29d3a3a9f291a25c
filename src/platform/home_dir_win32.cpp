/*
 * Asks Windows for the profile folder through the shared known-folder helper.
 */
#include "platform/home_dir.h"

#include "platform/known_folder_win32.h"

namespace veltroy {

std::string HomeDirectory() { return KnownFolder(FOLDERID_Profile); }

}  // namespace veltroy
