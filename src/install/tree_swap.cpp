#include "install/tree_swap.h"

#include <cerrno>
#include <set>
#include <unordered_map>

#include "install/cleanup.h"
#include "install/record_path.h"
#include "platform/durability.h"
#include "platform/install_fs.h"
#include "platform/staging.h"

namespace veltroy {

namespace {

constexpr char kSwapJournal[] = "swap";
constexpr char kSwapped[] = "swapped";
// Deeper trees are not mirrored (the files go in one by one).
constexpr int kMaxDepth = 256;
// The new tree's mark lists the release's paths; it is read up to this size.
constexpr size_t kMaxMarkBytes = 64u << 20;

std::string SiblingName(const std::string& strName) { return "." + strName + ".veltroy-new"; }

bool Has(IDirOps& ops, const CDirHandle& dir, const std::string& name) {
  std::vector<DirEntry> entries;
  ops.List(dir, entries);
  for (const DirEntry& e : entries)
    if (e.strName == name) return true;
  return false;
}

std::vector<DirEntry> ListOf(IDirOps& ops, const CDirHandle& dir) {
  std::vector<DirEntry> entries;
  ops.List(dir, entries);
  return entries;
}

// Makes to a copy of from's tree of directories, every file hard-linked;
// the staging area (at the top) is left out. false on anything that is
// neither a file nor a directory, or any failure.
bool Mirror(IDirOps& ops, const CDirHandle& from, const CDirHandle& to, int depth) {
  if (depth > kMaxDepth) return false;
  std::vector<DirEntry> entries;
  if (!ops.List(from, entries)) return false;
  for (const DirEntry& e : entries) {
    if (depth == 0 && e.strName == CStagingArea::kDirName) continue;
    if (e.kind == EntryKind::kFile) {
      if (!ops.Link(from, e.strName, to, e.strName)) return false;
    } else if (e.kind == EntryKind::kDir) {
      // Made anew, a directory of another user would become ours.
      if (!e.bOurs || !ops.MakeDir(to, e.strName, e.nMode)) return false;
      CDirHandle a = ops.OpenBelow(from, {e.strName}, false), b = ops.OpenBelow(to, {e.strName}, false);
      if (!a.Valid() || !b.Valid() || !Mirror(ops, a, b, depth + 1)) return false;
    } else {
      return false;  // a link or a special file: the exchange would change what it is
    }
  }
  return true;
}

// Moves what the old tree holds and the new one does not (what appeared
// after the old tree was mirrored), and a file that was replaced there
// meanwhile (another file under the same name, not one of the release's),
// over to the new tree.
void MoveLateArrivals(IDirOps& ops, const CDirHandle& oldDir, const CDirHandle& newDir, const std::string& strPrefix,
                      const std::set<std::string>& released, int depth) {
  if (depth > kMaxDepth) return;
  std::unordered_map<std::string, DirEntry> there;
  for (DirEntry& e : ListOf(ops, newDir)) there.emplace(e.strName, e);
  for (const DirEntry& e : ListOf(ops, oldDir)) {
    if (depth == 0 && e.strName == CStagingArea::kDirName) continue;
    const std::string path = strPrefix + e.strName;
    auto it = there.find(e.strName);
    if (it == there.end()) {
      ops.Rename(oldDir, e.strName, newDir, e.strName);
    } else if (e.kind == EntryKind::kDir && it->second.kind == EntryKind::kDir) {
      CDirHandle a = ops.OpenBelow(oldDir, {e.strName}, false), b = ops.OpenBelow(newDir, {e.strName}, false);
      if (a.Valid() && b.Valid()) MoveLateArrivals(ops, a, b, path + "/", released, depth + 1);
    } else if (e.kind == EntryKind::kFile && it->second.kind == EntryKind::kFile && e.nFileId != 0 &&
               e.nFileId != it->second.nFileId && released.count(FoldCase(path)) == 0) {
      ops.Rename(oldDir, e.strName, newDir, e.strName);
    }
  }
}

// The release's paths, as the new tree's mark lists them (folded: the list
// may spell a directory in another case than the disk).
std::set<std::string> ReleasedPaths(const CDirHandle& area) {
  std::string text;
  std::set<std::string> paths;
  if (!ReadFileIn(area, kSwapped, [&](const uint8_t* p, size_t n) {
        text.append(reinterpret_cast<const char*>(p), n);
        return text.size() <= kMaxMarkBytes;
      }))
    return paths;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    paths.insert(FoldCase(text.substr(from, end - from)));
    from = end + 1;
  }
  return paths;
}

// After the exchange: the old tree (now at the sibling name) gives up what
// appeared in it late, then goes; the mark goes last.
void FinishSwap(IDirOps& ops, const CDirHandle& parent, const std::string& strName) {
  const std::string sibling = SiblingName(strName);
  CDirHandle oldTree = ops.OpenBelow(parent, {sibling}, false), newTree = ops.OpenBelow(parent, {strName}, false);
  CDirHandle area;
  if (newTree.Valid()) area = ops.OpenBelow(newTree, {CStagingArea::kDirName}, false);
  if (oldTree.Valid() && newTree.Valid() && area.Valid())
    MoveLateArrivals(ops, oldTree, newTree, "", ReleasedPaths(area), 0);
  oldTree = CDirHandle();
  RemoveTree(ops, parent, sibling);
  if (area.Valid()) ops.Unlink(area, kSwapped);
  if (DurableWrites()) ops.FlushDir(parent);
}

}  // namespace

bool SwapInTree(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging,
                const std::vector<SwapTarget>& targets) {
  std::string name;
  CDirHandle parent = ops.OpenParent(strInstallDir, name);
  if (!parent.Valid()) return false;
  CDirHandle root = ops.OpenBelow(parent, {name}, false);
  if (!root.Valid()) return false;
  const std::string sibling = SiblingName(name);
  RemoveTree(ops, parent, sibling);  // an unfinished one of a killed run

  unsigned nRootMode = 0;
  for (const DirEntry& e : ListOf(ops, parent))
    if (e.strName == name) nRootMode = e.nMode;
  CDirHandle tree;
  auto undo = [&] {
    tree = CDirHandle();
    RemoveTree(ops, parent, sibling);
    ops.Unlink(staging, kSwapJournal);
    return false;
  };
  // Said first, so that a kill while the tree is built leaves it to be removed.
  if (!ops.Create(staging, kSwapJournal, sibling + "\n")) return false;
  if (!ops.MakeDir(parent, sibling, nRootMode)) return undo();
  tree = ops.OpenBelow(parent, {sibling}, false);
  if (!tree.Valid() || !Mirror(ops, root, tree, 0)) return undo();
  // Each new file under its final name, over the old one's link (whose
  // permissions it takes); the staged file stays where it is, for a retry.
  RelPath lastParent;
  CDirHandle dir;  // of the last target: entries come grouped by directory
  for (size_t i = 0; i < targets.size(); ++i) {
    const SwapTarget& t = targets[i];
    RelPath parentPath(t.path.begin(), t.path.end() - 1);
    if (!dir.Valid() || parentPath != lastParent) {
      dir = parentPath.empty() ? ops.OpenBelow(parent, {sibling}, false) : ops.OpenBelow(tree, parentPath, true);
      lastParent = std::move(parentPath);
    }
    const std::string tmp = ".veltroy-swap-" + std::to_string(i);
    if (!dir.Valid() || !ops.Link(staging, t.strStaged, dir, tmp) || !ops.Rename(dir, tmp, dir, t.path.back()))
      return undo();
  }
  // The new tree's own staging area says, once it is in place, that the
  // exchange happened.
  if (!ops.MakeDir(tree, CStagingArea::kDirName, 0)) return undo();
  CDirHandle newArea = ops.OpenBelow(tree, {CStagingArea::kDirName}, false);
  std::string released;
  for (const SwapTarget& t : targets) released += JoinRelPath(t.path) + "\n";
  if (!newArea.Valid() || !ops.Create(newArea, kSwapped, released)) return undo();
  if (DurableWrites() && !ops.FlushVolume(parent)) return undo();
  // The one step.
  if (!ops.Exchange(parent, name, sibling)) return undo();
  if (DurableWrites()) ops.FlushDir(parent);
  root = CDirHandle();
  tree = CDirHandle();
  newArea = CDirHandle();
  FinishSwap(ops, parent, name);
  return true;
}

void SettleTreeSwap(IDirOps& ops, const std::string& strInstallDir, const CDirHandle& staging) {
  const bool bSwapped = Has(ops, staging, kSwapped);
  const bool bPending = Has(ops, staging, kSwapJournal);
  std::string name;
  CDirHandle parent;
  if (bSwapped || bPending) parent = ops.OpenParent(strInstallDir, name);
  if (!parent.Valid()) {
    if (bPending) ops.Unlink(staging, kSwapJournal);
    return;
  }
  if (bSwapped) {
    FinishSwap(ops, parent, name);
    return;
  }
  // Built, never exchanged: the new tree goes (its files are links; the
  // staged ones stay in the staging area).
  RemoveTree(ops, parent, SiblingName(name));
  ops.Unlink(staging, kSwapJournal);
}

}  // namespace veltroy
