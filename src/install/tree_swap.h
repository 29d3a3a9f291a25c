// The staged commit's one-step form (install/staged_commit.h), where the
// volume allows it: the new tree is built beside the install directory
// under its final names (every file that stays, the release's and any other,
// hard-linked; each new file moved in from the staging area, taking the
// permissions of the file it replaces), then exchanged with the install
// directory in one step. Whoever looks at the install directory sees the
// old tree or the new one, whole. In the staging area:
//  - "swap" in the old tree's area: the new tree is built and about to be
//    exchanged; a kill leaves the old tree in place, and the next run
//    removes the new one;
//  - "swapped" in the new tree's area: the exchange happened; the next run
//    finishes: what appeared in the old tree after it was mirrored is moved
//    over, then the old tree is removed.
// The new tree's name beside the install directory N is ".N.veltroy-new".
#pragma once

#include <string>
#include <vector>

#include "platform/dir_ops.h"
#include "platform/rel_path.h"

namespace veltroy {

struct SwapTarget {
  RelPath path;           // below the install directory, as on disk (or new)
  std::string strStaged;  // its staged file in the staging area
};

// Puts every target in place in one step. false when the volume or the
// tree does not allow it (another volume's parent, no exchange, a link or
// special file in the tree, a failure while building): nothing of the
// installation changed, every staged file is back in the staging area, and
// the caller puts the files in place one by one.
bool SwapInTree(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging,
                const std::vector<SwapTarget>& targets);

// Settles a swap that a killed run left (see above); nothing when there is none.
void SettleTreeSwap(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging);

}  // namespace veltroy
