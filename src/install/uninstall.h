// Uninstalling: what an install keeps so that it can be undone, and the
// undoing.
//
// Plugins/filelist.dat (the main program's list) names the files of the
// release but not their directories, so the install also keeps
// Plugins/uninstall.lst: the path below the install directory of each file
// of the release, one per line. The uninstall removes exactly the files that
// are in both: a path of uninstall.lst whose name the file list holds. A
// file nobody listed (a save game, a log the product wrote) stays. Without
// a readable file list the uninstall refuses, and also without the path list
// (an install by an older build), rather than guess where the names are.
//
// Only when all of them are gone does it remove the records (the lists,
// setupinfo.ini, the uninstaller's copy), the desktop shortcut (only when it
// still starts our main program there), the PublicMode value and the
// uninstall entry, then every directory that is left empty; a file that
// could not be removed (in use) leaves all of that, so that the same command
// finishes the job later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/rel_path.h"

namespace veltroy {

constexpr char kUninstallListName[] = "uninstall.lst";
// The first line of uninstall.lst.
constexpr char kUninstallListHeader[] = "veltroy uninstall list 1";
// A list longer than this is no list of ours.
constexpr size_t kMaxUninstallList = size_t{64} << 20;
// The key of the uninstall entries under HKEY_CURRENT_USER.
constexpr char kUninstallKeyBase[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The uninstaller's copy in Plugins ("veltroy-uninstall", ".exe" on Windows).
const char* UninstallerName();

std::string BuildUninstallList(const std::vector<RelPath>& files);
// nullopt unless the header line is there and every path is a plain
// relative one (no empty, "." or ".." segment, no backslash, no NUL).
std::optional<std::vector<RelPath>> ParseUninstallList(const std::string& strText);

// What the install writes for the uninstall in its directory: uninstall.lst
// and a copy of strProgram (the running installer) as the uninstaller.
// false when one of them could not be written (errno kept).
bool WriteUninstallFiles(const std::string& strDir, const std::vector<RelPath>& files, const std::string& strProgram);

// The uninstall entry, as the system's list of programs shows it.
struct UninstallEntry {
  std::string strKeyName;      // the product: the entry's key name
  std::string strDisplayName;  // entry 115
  std::string strVersion;      // version.number
  std::string strPublisher;    // version.company
  std::string strDir;          // the install directory, ends with '/'
  std::string strMainExe;      // the main program's path
  uint64_t nBytes = 0;         // the release's size
};
// The entry's key below HKEY_CURRENT_USER: kUninstallKeyBase\<name>, the
// name's backslashes and slashes replaced ('_'). Empty for an empty name.
std::string UninstallKeyPath(const std::string& strKeyName);
// The shell's quoting of one argument of a command line.
std::string QuoteCommandArgument(const std::string& strArg);
// Writes the entry (the paths in the form the system shows); false when it
// could not be written.
bool WriteUninstallEntry(const UninstallEntry& entry);
// The InstallLocation of the product's entry in our form (ending with '/');
// nullopt without an entry.
std::optional<std::string> RegisteredInstallDir(const std::string& strKeyName);

// What the uninstall removes besides the files.
struct UninstallTarget {
  std::string strDir;            // the install directory, ends with '/'
  std::string strKeyName;        // the uninstall entry's key name
  std::string strMainExe;        // the main program's file name (entry 114)
  std::string strShortcutPath;   // the desktop shortcut; empty: none
  std::string strPublicModeKey;  // ROOT\sub key of the PublicMode value (entry 120)
};

struct UninstallPlan {
  std::vector<RelPath> files;  // ours: in both lists
};
// The plan for the directory, or nullopt with the reason in strWhy (the
// text the user reads).
std::optional<UninstallPlan> PlanUninstall(const std::string& strDir, std::string& strWhy);

struct UninstallReport {
  size_t nRemoved = 0;
  // "path: reason" of each file that could not be removed; when there is
  // one, nothing but files was touched.
  std::vector<std::string> failed;
  size_t nDirsRemoved = 0;
  bool bShortcutRemoved = false;
  bool Complete() const { return failed.empty(); }
};
UninstallReport RunUninstall(const UninstallTarget& target, const UninstallPlan& plan);

}  // namespace veltroy
