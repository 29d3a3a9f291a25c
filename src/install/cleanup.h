// The clean-up of stale files, written once over the directory operations of
// platform/dir_ops.h: names compared case-blind (FoldCase), every entry
// removed by its on-disk name, no link (or junction) ever followed.
#pragma once

#include <set>
#include <string>

#include "platform/dir_ops.h"
#include "platform/rel_path.h"

namespace veltroy {

// Deletes everything below the managed directory whose path relative to the
// install directory, folded, is not in keptFolded; a sub-directory that
// holds no kept path at any depth goes with all its contents; a link is
// removed itself. A managed directory that is not a real directory is left
// alone. Failures are ignored.
void PruneManagedDir(const std::string& strInstallDir, const RelPath& managed, const std::set<std::string>& keptFolded,
                     IDirOps& ops = SystemDirOps());

// Removes name in dir with everything in it; links are removed, never followed.
void RemoveTree(IDirOps& ops, const CDirHandle& dir, const std::string& name);

}  // namespace veltroy
