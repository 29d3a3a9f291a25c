/*
 * Asks Windows for the desktop folder through the shared known-folder helper.
 */
#include "platform/desktop.h"

#include "platform/known_folder_win32.h"

namespace veltroy {

std::string DesktopFolder() { return KnownFolder(FOLDERID_Desktop); }

}  // namespace veltroy
