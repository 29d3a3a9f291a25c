/*
 * Splits paths and collapses repeated separators as plain text, without asking the file system.
 */
#include "install/paths.h"

namespace veltroy {

std::string DirectoryOf(const std::string& strPath) {
  size_t nSep = strPath.find_last_of(kPathSep);
  return nSep == std::string::npos ? std::string() : strPath.substr(0, nSep + 1);
}

std::string FileNameOf(const std::string& strPath, bool bWithExtension) {
  size_t nSep = strPath.find_last_of(kPathSep);
  if (nSep == std::string::npos) return {};
  if (bWithExtension) return strPath.substr(nSep + 1);
  size_t nDot = strPath.find_last_of('.');
  // A dot in a directory name is no extension: in /a.b/c the dot at 2 lies before the separator at
  // 4, so the result is empty.
  if (nDot == std::string::npos || nDot < nSep) return {};
  return strPath.substr(nSep + 1, nDot - nSep - 1);
}

void CollapseBackslashes(std::string& strPath) {
  // A leading pair names a network location: it stays, the rest collapses.
  size_t nKeep = strPath.size() > 2 && strPath[0] == kPathSep && strPath[1] == kPathSep ? 2 : 0;
  std::string strOut = strPath.substr(0, nKeep);
  for (size_t i = nKeep; i < strPath.size(); ++i) {
    // With //a///b the leading pair is kept and the result is //a/b.
    if (strPath[i] == kPathSep && strOut.size() > nKeep && strOut.back() == kPathSep) continue;
    strOut += strPath[i];
  }
  strPath = std::move(strOut);
}

}  // namespace veltroy
