// Small path helpers on the native separator '/'. Paths are UTF-8 text,
// optionally ending with a separator. The file-system questions about paths
// come from the platform layer.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace veltroy {

constexpr char kPathSep = '/';

// Everything up to and including the last separator; empty without one.
std::string DirectoryOf(const std::string& strPath);

// With the extension: everything after the last separator. Without: the text
// between the last separator and the last dot. Empty without a separator,
// and (without the extension) when the last dot does not follow the last
// separator.
std::string FileNameOf(const std::string& strPath, bool bWithExtension);

// Collapses every doubled separator until none is left. A path longer than
// two characters that starts with two separators keeps that leading pair.
void CollapseBackslashes(std::string& strPath);

}  // namespace veltroy
