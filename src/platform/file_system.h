// Path-level questions and small operations on the file system. Paths are
// UTF-8 with the native separator; a trailing separator is allowed where a
// directory is meant.
#pragma once

#include <cstddef>
#include <string>

namespace veltroy {

// One trailing separator is ignored; an empty path is no directory. Links
// are followed.
bool DirectoryExists(const std::string& strPath);
// Something that is not a directory exists at the path (links followed).
bool FileExists(const std::string& strPath);
// Creates the directory and its missing parents, never its first prefix
// (the part before the first separator: "" for an absolute path, the first
// name of a relative one). true when the directory exists afterwards; on
// false errno holds the reason of the last directory that could not be made.
bool CreateDirectoryChain(const std::string& strPath);
// Whether a file can be created in the directory: a probe file is made and
// removed again. 0, or the errno value of the failure.
int ProbeWritable(const std::string& strDir);
// Removes the directory when it is empty; false otherwise.
bool RemoveEmptyDirectory(const std::string& strDir);
// DirectoryExists, or else CreateDirectoryChain.
bool EnsureDirectory(const std::string& strPath);
// Whether the directory holds any entry besides "." and ".." (hidden ones
// count). false when it cannot be listed.
bool DirectoryHasEntries(const std::string& strPath);
// Whether the directory is empty or missing; false when it cannot be read.
bool DirectoryIsEmpty(const std::string& strDir);
// Something (not a directory) exists at the path; a link counts as itself.
bool EntryExists(const std::string& strPath);

// Lets everyone who may read the regular file at strPath (no link
// followed) also run it; nothing to do on Windows. false when it failed.
bool MarkExecutable(const std::string& strPath);

enum class ReadResult {
  kOk,
  kMissing,  // nothing there, or a symbolic link (never read through)
  kFailed,   // there but unreadable, not a regular file, or over nMaxBytes
};
// The whole regular file at strPath, at most nMaxBytes, without following a
// link in its last segment. On kFailed, errno says why (EISDIR for a directory).
ReadResult ReadFileNoFollow(const std::string& strPath, std::string& strOut, size_t nMaxBytes);

}  // namespace veltroy
