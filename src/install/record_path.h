// Turns a listed directory text and file name from the wire (GBK, `\`
// separators, the root marker "$ROOT$\") into a path inside the install
// directory, and refuses every one that would leave it.
#pragma once

#include <optional>
#include <string>

#include "platform/rel_path.h"

namespace veltroy {

// The listed directory made real, as text: GBK → UTF-8, every "$ROOT$\"
// (in any case) replaced by strInstallDir (unchanged; it ends with '/'), and
// the remaining `\` turned into '/'. The letters keep the case the server
// sent: names are compared case-blind (FoldCase) and the install file
// system uses a directory as it exists on disk in whatever case.
// nullopt when the text is not valid GBK.
std::optional<std::string> ExpandRootText(const std::string& strDirGbk, const std::string& strInstallDir);

// The path of a record under strInstallDir: ExpandRootText(dir) followed by
// the name (GBK → UTF-8, `\` → '/'), cut into segments below the install
// directory. nullopt when the result would not lie inside it: an absolute
// or relative path that does not start with the install directory (a text
// without the root marker), a ".." segment, an empty name, invalid GBK.
std::optional<RelPath> ResolveRecordPath(const std::string& strDirGbk, const std::string& strNameGbk,
                                         const std::string& strInstallDir);

// A managed directory of the list (a directory text alone); an empty RelPath
// is the install directory itself.
std::optional<RelPath> ResolveManagedDir(const std::string& strDirGbk, const std::string& strInstallDir);

// "a/b/c"
std::string JoinRelPath(const RelPath& path);

}  // namespace veltroy
