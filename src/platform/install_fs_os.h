// The per-system steps under the install file system (install_fs.cpp holds
// what both systems share). Internal to src/platform.
#pragma once

#include <string>
#include <vector>

#include "platform/native_handle.h"
#include "platform/rel_path.h"

namespace veltroy::installfs {

// The install directory itself (it may be reached through a link).
CDirHandle OpenRoot(const std::string& strInstallDir);
// The child directory name of dir exactly as named, never through a link;
// invalid with errno (ELOOP, ENOTDIR, EINVAL for a name that is none) on failure.
CDirHandle OpenChild(const CDirHandle& dir, const std::string& name);
// The on-disk name of the entry of dir that is name in some case, else name.
std::string RealName(const CDirHandle& dir, const std::string& name);
// The child directory seg of cur in whatever case it exists, created as
// given when missing and bCreate.
CDirHandle OpenSegment(const CDirHandle& cur, const std::string& seg, bool bCreate);
// The directory path (not empty) below dir: OpenSegment for each segment in turn.
CDirHandle OpenPath(const CDirHandle& dir, const RelPath& path, bool bCreate);
// The directory holding path's last segment below strInstallDir (held
// open, so that nobody moves it meanwhile), and in strReal that segment as
// it is spelled on disk; invalid when a directory on the way is missing.
CDirHandle OpenParentOf(const std::string& strInstallDir, const RelPath& path, std::string& strReal);
// Whether the system takes name as a plain entry name (no separator; on
// Windows also no device, drive or stream name, no trailing dot or space).
bool IsPlainName(const std::string& name);
// The names of dir's entries (empty when it cannot be listed).
std::vector<std::string> ListNames(const CDirHandle& dir);

}  // namespace veltroy::installfs
