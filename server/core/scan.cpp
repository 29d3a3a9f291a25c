/*
 * Turns a directory tree on disk into one group, one product and a sorted list of FileSpecs.
 * ScanTree resolves the root, walks the tree into a local list of relative names and paths, then
 * sorts that list and fills spec from it. Links that lead out of the root and special files cost a
 * warning and the walk goes on, whereas an unusable root or a backslash in a name ends the scan
 * with false.
 */
#include "scan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace veltroy::server {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /srv/rel2/a is not inside /srv/rel although the text starts
// the same. Both paths must be canonical, because a ".." would be compared as plain text.
bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

}  // namespace

bool ScanTree(const std::string& strRoot, uint32_t nGroupId, uint32_t nProductId, ReleaseSpec& spec,
              std::vector<std::string>& warnings, std::string& strError) {
  std::error_code ec;
  const fs::path root = fs::canonical(strRoot, ec);
  if (ec || !fs::is_directory(root, ec)) {
    strError = strRoot + ": not a readable directory";
    return false;
  }
  std::vector<std::pair<std::string, fs::path>> found;  // relative path, path
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) {
    strError = strRoot + ": " + ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      strError = strRoot + ": " + ec.message();
      return false;
    }
    const fs::directory_entry& e = *it;
    const fs::path rel = e.path().lexically_relative(root);
    // Links are handled first because is_directory and is_regular_file follow them and would
    // accept a target outside the root.
    if (e.is_symlink(ec)) {
      const fs::path target = fs::canonical(e.path(), ec);
      if (ec || !Inside(root, target)) {
        warnings.push_back(rel.string() + ": symbolic link leads out of " + root.string() + "; skipped");
        continue;
      }
      if (!fs::is_regular_file(target, ec)) {
        warnings.push_back(rel.string() + ": symbolic link to a directory or special file; skipped");
        continue;
      }
      found.emplace_back(rel.generic_string(), e.path());
      continue;
    }
    if (e.is_directory(ec)) continue;
    if (!e.is_regular_file(ec)) {
      warnings.push_back(rel.string() + ": not a regular file; skipped");
      continue;
    }
    found.emplace_back(rel.generic_string(), e.path());
  }
  // Directory iteration has no defined order; sorting gives an unchanged tree the same file order
  // on each scan.
  std::sort(found.begin(), found.end());

  spec.groups.push_back(nGroupId);
  spec.products.push_back({nGroupId, nProductId});
  for (const auto& [strRel, path] : found) {
    FileSpec f;
    f.strSource = path.string();
    if (strRel.find('\\') != std::string::npos) {
      strError = f.strSource + ": a name with a backslash cannot be sent (it separates directories on the wire)";
      return false;
    }
    const size_t nSlash = strRel.rfind('/');
    std::string strDir = "$ROOT$\\";
    if (nSlash != std::string::npos) {
      std::string sub = strRel.substr(0, nSlash);
      std::replace(sub.begin(), sub.end(), '/', '\\');
      strDir += sub + "\\";
    }
    f.strDir = strDir;
    f.strName = nSlash == std::string::npos ? strRel : strRel.substr(nSlash + 1);
    f.nProductId = nProductId;
    spec.files.push_back(std::move(f));
  }
  return true;
}

}  // namespace veltroy::server
