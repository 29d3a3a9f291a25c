// Removing what an install put below its directory, never leaving it: every
// directory on the way is opened as install_fs.h opens them (case-blind, no
// link followed), and only a regular file or an empty directory is removed,
// never a link's target.
#pragma once

#include <string>

#include "platform/rel_path.h"

namespace veltroy {

enum class RemoveResult {
  kRemoved,
  kMissing,  // nothing of that name (or a link, a directory: not ours to remove)
  kFailed,   // there, but the system refused (errno kept; in use on Windows)
};

// The regular file at path below strInstallDir (its last segment is the name).
RemoveResult RemoveFileBelow(const std::string& strInstallDir, const RelPath& path);
// The directory dir below strInstallDir when it is empty.
RemoveResult RemoveEmptyDirBelow(const std::string& strInstallDir, const RelPath& dir);
// A file that cannot be removed while it runs (the uninstaller started from
// its copy, on Windows) moved out of the install directory into the
// temporary folder, to go at the next restart where the system allows;
// false when it could not be moved (nothing to do on POSIX, which removes a
// running program's file).
bool MoveAsideRunningFile(const std::string& strInstallDir, const RelPath& path);
// The install directory itself when it is empty.
RemoveResult RemoveEmptyInstallDir(const std::string& strInstallDir);

}  // namespace veltroy
