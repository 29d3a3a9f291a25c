// Shell links as Desktop Entry files: "<name>.desktop" in a folder, with the
// target on its Exec line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltroy {

// The file-name suffix of a link on this system: ".desktop" here, ".lnk"
// on Windows.
extern const char kShellLinkSuffix[];

// Full paths of the "*.desktop" files directly in strFolder, sorted; empty
// when the folder cannot be listed.
std::vector<std::string> ListShellLinks(const std::string& strFolder);

// The target of a link: the program of its [Desktop Entry] Exec line, with
// the Desktop Entry escapes and quoting undone. nullopt for a file that
// cannot be read, is not text, is larger than 64 KiB or has no Exec target.
std::optional<std::string> ReadShellLinkTarget(const std::string& strLinkPath);

struct ShellLink {
  std::string strName;        // Name=
  std::string strTarget;      // the program; Exec= holds it quoted
  std::string strWorkingDir;  // Path=
  std::string strIconPath;    // Icon=
};

// Writes the link (Type=Application) under a temporary name in its folder,
// makes it executable and renames it into place. false when any step failed
// (nothing is left behind then).
bool WriteShellLink(const std::string& strLinkPath, const ShellLink& link);

// Removes the link file itself; true when it is gone.
bool RemoveShellLink(const std::string& strLinkPath);

// The Exec value that starts exactly strProgram (quoted, escaped), and back.
std::string QuoteExecProgram(const std::string& strProgram);
std::optional<std::string> ExecProgram(const std::string& strExecValue);

}  // namespace veltroy
