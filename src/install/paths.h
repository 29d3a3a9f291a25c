// Small path and file-system helpers on the native separator '/'. Paths are
// UTF-8 text, optionally ending with a separator.
#pragma once

#include <string>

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

// One trailing separator is ignored; an empty path is no directory.
bool DirectoryExists(const std::string& strPath);
// Something that is not a directory exists at the path.
bool FileExists(const std::string& strPath);
// Creates the directory and its missing parents, never its first prefix
// (the part before the first separator: "" for an absolute path, the first
// name of a relative one). true when the directory exists afterwards.
bool CreateDirectoryChain(const std::string& strPath);
// DirectoryExists, or else CreateDirectoryChain.
bool EnsureDirectory(const std::string& strPath);

// Whether the directory holds any entry besides "." and ".." (hidden ones
// count). false when it cannot be listed.
bool DirectoryHasEntries(const std::string& strPath);

}  // namespace veltroy
