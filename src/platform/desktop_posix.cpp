/*
 * Tries the sources in turn, each only while the result is still empty, so an unset or relative
 * setting falls through to the next. The environment value works without a home directory; the
 * other two need one. FromUserDirs reads the shell-style assignment itself, without running a
 * shell.
 */
#include "platform/desktop.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/home_dir.h"

namespace veltroy {

namespace {

// XDG_DESKTOP_DIR="$HOME/Desktop" in the configuration folder's
// user-dirs.dirs: a quoted value that is absolute or starts with $HOME.
std::string FromUserDirs(const std::string& strHome) {
  const std::string strConfig = ConfigHomeDirectory();
  if (strConfig.empty()) return {};
  std::ifstream in(strConfig + "/user-dirs.dirs");
  std::string strLine;
  while (std::getline(in, strLine)) {
    size_t nStart = strLine.find_first_not_of(" \t");
    // 16 is the length of "XDG_DESKTOP_DIR=". The match is exact, so a commented-out line or one
    // with a space before '=' is passed over.
    if (nStart == std::string::npos || strLine.compare(nStart, 16, "XDG_DESKTOP_DIR=") != 0) continue;
    std::string strValue = strLine.substr(nStart + 16);
    while (!strValue.empty() && (strValue.back() == ' ' || strValue.back() == '\t' || strValue.back() == '\r'))
      strValue.pop_back();
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (strValue.size() < 2 || strValue.front() != '"' || strValue.back() != '"') continue;
    strValue = strValue.substr(1, strValue.size() - 2);
    std::string strPath;
    for (size_t i = 0; i < strValue.size(); ++i) {
      // Drops the backslash and keeps the next character as it is; a backslash at the very end
      // stays.
      if (strValue[i] == '\\' && i + 1 < strValue.size()) ++i;  // shell escape
      strPath += strValue[i];
    }
    // With home /home/u, "$HOME/Desk" becomes /home/u/Desk; 5 is the length of "$HOME".
    if (strPath.rfind("$HOME", 0) == 0)
      strPath = strHome + strPath.substr(5);
    else if (strPath.empty() || strPath[0] != '/')
      continue;
    // The first usable line wins; unusable ones before it were skipped.
    return strPath;
  }
  return {};
}

}  // namespace

std::string DesktopFolder() {
  std::string strDesktop;
  if (const char* psz = std::getenv("XDG_DESKTOP_DIR"); psz && psz[0] == '/') strDesktop = psz;
  std::string strHome = HomeDirectory();
  if (strDesktop.empty() && !strHome.empty()) strDesktop = FromUserDirs(strHome);
  if (strDesktop.empty() && !strHome.empty()) strDesktop = strHome + "/Desktop";
  while (strDesktop.size() > 1 && strDesktop.back() == '/') strDesktop.pop_back();
  if (!strDesktop.empty()) {
    // The error_code form does not throw on a file-system error, so the path is returned even if
    // creation failed.
    std::error_code ec;
    std::filesystem::create_directories(strDesktop, ec);
  }
  return strDesktop;
}

}  // namespace veltroy
