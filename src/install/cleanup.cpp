#include "install/cleanup.h"

#include <vector>

namespace veltroy {

namespace {

// Deeper trees are left as they are.
constexpr int kMaxDepth = 256;

void RemoveTreeAt(IDirOps& ops, const CDirHandle& dir, const std::string& name, int depth) {
  if (depth > kMaxDepth) return;
  {
    CDirHandle sub = ops.OpenBelow(dir, {name}, false);
    std::vector<DirEntry> entries;
    if (sub.Valid() && ops.List(sub, entries)) {
      for (const DirEntry& e : entries) {
        if (e.kind == EntryKind::kDir)
          RemoveTreeAt(ops, sub, e.strName, depth + 1);
        else
          ops.Unlink(sub, e.strName);
      }
    }
  }  // closed before it goes (a held directory cannot go on Windows)
  ops.Unlink(dir, name);
}

void Prune(IDirOps& ops, const CDirHandle& dir, const std::string& strPrefix, const std::set<std::string>& kept,
           int depth) {
  if (depth > kMaxDepth) return;
  std::vector<DirEntry> entries;
  if (!ops.List(dir, entries)) return;
  for (const DirEntry& e : entries) {
    const std::string full = strPrefix + FoldCase(e.strName);
    if (e.kind == EntryKind::kDir) {
      const std::string sub = full + "/";
      auto it = kept.lower_bound(sub);
      if (it != kept.end() && it->compare(0, sub.size(), sub) == 0) {
        CDirHandle child = ops.OpenBelow(dir, {e.strName}, false);
        if (child.Valid()) Prune(ops, child, sub, kept, depth + 1);
      } else {
        RemoveTreeAt(ops, dir, e.strName, depth + 1);
      }
    } else if (kept.count(full) == 0) {
      // Files, and links themselves (never what they point to).
      ops.Unlink(dir, e.strName);
    }
  }
}

}  // namespace

void RemoveTree(IDirOps& ops, const CDirHandle& dir, const std::string& name) { RemoveTreeAt(ops, dir, name, 0); }

void PruneManagedDir(const std::string& strInstallDir, const RelPath& managed, const std::set<std::string>& keptFolded,
                     IDirOps& ops) {
  CDirHandle cur = ops.OpenRoot(strInstallDir);
  if (!cur.Valid()) return;
  std::string prefix;
  for (const auto& seg : managed) {
    // Found case-blind, a real directory only (OpenBelow refuses a link).
    CDirHandle next = ops.OpenBelow(cur, {seg}, false);
    if (!next.Valid()) return;
    prefix += FoldCase(seg) + "/";
    cur = std::move(next);
  }
  Prune(ops, cur, prefix, keptFolded, 0);
}

}  // namespace veltroy
