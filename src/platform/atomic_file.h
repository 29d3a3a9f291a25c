// Writing a file so that readers see the old or the new contents, never a
// truncated one: a temporary file in the same directory, renamed into place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace veltroy {

// Writes nSize bytes as strPath with the permission bits nMode. false (and
// no temporary file left) when any step failed.
bool WriteFileAtomically(const std::string& strPath, const void* pData, size_t nSize, mode_t nMode = 0644);

}  // namespace veltroy
