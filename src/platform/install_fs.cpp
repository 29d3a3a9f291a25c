// What the install file system does the same way on every system, over the
// per-system steps of install_fs_os.h.
#include "platform/install_fs.h"

#include <cerrno>

#include "platform/install_fs_os.h"

namespace veltroy {

using installfs::OpenChild;
using installfs::OpenRoot;
using installfs::OpenSegment;
using installfs::RealName;

namespace installfs {

// The path needs at least one segment, because back() reads the last one. For a/b/c.txt the loop
// opens a, then b, and RealName looks up c.txt in b. A step that fails ends the loop and leaves
// strReal untouched.
CDirHandle OpenParentOf(const std::string& strInstallDir, const RelPath& path, std::string& strReal) {
  CDirHandle cur = OpenRoot(strInstallDir);
  for (size_t i = 0; cur.Valid() && i + 1 < path.size(); ++i) cur = OpenSegment(cur, path[i], false);
  if (cur.Valid()) strReal = RealName(cur, path.back());
  return cur;
}

CDirHandle OpenPath(const CDirHandle& dir, const RelPath& path, bool bCreate) {
  // cur first borrows the caller's handle, then points at held. Assigning to held closes the level
  // above, so the next level has to be opened before that.
  const CDirHandle* cur = &dir;
  CDirHandle held;
  for (const auto& seg : path) {
    CDirHandle next = OpenSegment(*cur, seg, bCreate);
    if (!next.Valid()) return next;
    held = std::move(next);
    cur = &held;
  }
  if (path.empty()) errno = EINVAL;
  return held;
}

}  // namespace installfs

CDirHandle OpenBelow(const std::string& strInstallDir, const RelPath& dir, bool bCreate) {
  CDirHandle root = OpenRoot(strInstallDir);
  if (!root.Valid() || dir.empty()) return root;
  return installfs::OpenPath(root, dir, bCreate);
}

std::string OnDiskPath(const std::string& strInstallDir, const RelPath& path) {
  std::string out = strInstallDir;
  CDirHandle cur = OpenRoot(strInstallDir);
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string real = cur.Valid() ? RealName(cur, path[i]) : path[i];
    if (!out.empty() && out.back() != '/') out += '/';
    out += real;
    // The last segment is not opened, as it may be a file. Once an open fails, cur stays invalid
    // and the remaining segments are copied as given.
    if (cur.Valid() && i + 1 < path.size()) cur = OpenChild(cur, real);
  }
  return out;
}

CInstallBatch::CInstallBatch(std::string strInstallDir) : m_strInstallDir(std::move(strInstallDir)) {}

CInstallBatch::Dir* CInstallBatch::OpenDir(const RelPath& dir) {
  std::string key;
  Dir* parent = nullptr;
  for (size_t i = 0; i <= dir.size(); ++i) {
    // For Data/Maps the keys are "", "data" and "data/maps", so a later DATA/maps reuses the same
    // open handles. std::map does not move its elements on insertion, which keeps parent valid
    // across emplace.
    if (i > 0) key += (i > 1 ? "/" : "") + FoldCase(dir[i - 1]);
    auto it = m_dirs.find(key);
    if (it == m_dirs.end()) {
      Dir d;
      d.h = i == 0 ? OpenRoot(m_strInstallDir) : OpenSegment(parent->h, dir[i - 1], true);
      if (!d.h.Valid()) return nullptr;
      it = m_dirs.emplace(key, std::move(d)).first;
    }
    parent = &it->second;
  }
  return parent;
}

std::vector<WriteResult> CInstallBatch::Commit() {
  std::vector<WriteResult> results;
  // The results keep the order of the batch, and 0 stands for success.
  for (int e : m_batch.Commit()) results.push_back(e == 0 ? WriteResult::kOk : WriteResult::kFailed);
  return results;
}

WriteResult WriteFileBelow(const std::string& strInstallDir, const RelPath& path, const uint8_t* pData,
                           size_t nLength) {
  CInstallBatch batch(strInstallDir);
  WriteResult r = batch.Add(path, pData, nLength);
  if (r != WriteResult::kOk) return r;
  return batch.Commit().front();
}

}  // namespace veltroy
