// Paths as the user reads them. Our code separates with '/' on every system;
// on Windows the user sees and types '\' (C:\Hollin\Tremark\). The faces
// convert where a path enters or leaves a text the user sees: the folder
// field, the folder browser's result, every box and console line.
#pragma once

#include <string>

namespace veltroy {

// The path as this system shows it: '\' separators on Windows, as it is on
// POSIX.
std::string ShownPath(const std::string& strPath);
// A path the user typed or a shell gave, in our form: '/' separators on
// Windows, as it is on POSIX.
std::string PathFromUser(const std::string& strText);
// A text (a box, a console line) with every absolute path in it shown as
// this system shows paths.
std::string ShowPathsIn(const std::string& strText);

// The Windows forms, on every system (the Windows siblings use them; the
// tests run them anywhere): every '/' of the path as '\'.
std::string WindowsShownPath(const std::string& strPath);
// In a text, each absolute Windows path in our form (a drive letter, ':' and
// '/', not part of a longer word) shown with '\': its '/' up to the end of
// the line or a character no Windows name holds ("<>|?*).
std::string WindowsPathsInText(const std::string& strText);

}  // namespace veltroy
