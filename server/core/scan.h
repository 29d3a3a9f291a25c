// A release from a directory tree: every regular file under the root becomes
// a file of one product. Symbolic links to files inside the root are served;
// links that lead out of the root, and links to directories, are skipped
// with a warning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "release_spec.h"

namespace veltroy::server {

// Appends one group, one product (group, product) and the files of the tree
// to spec. Files are ordered by relative path; dir = "$ROOT$\" + the
// relative directory with "\" separators + "\". warnings receives a line per
// skipped entry. false with a message when the root cannot be read.
bool ScanTree(const std::string& strRoot, uint32_t nGroupId, uint32_t nProductId, ReleaseSpec& spec,
              std::vector<std::string>& warnings, std::string& strError);

}  // namespace veltroy::server
