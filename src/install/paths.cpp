#include "install/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace veltroy {

namespace {

bool StatIsDirectory(const std::string& strPath, bool& bIsDir) {
  struct stat st {};
  if (stat(strPath.c_str(), &st) != 0) return false;
  bIsDir = S_ISDIR(st.st_mode);
  return true;
}

std::string WithoutTrailingSep(std::string strPath) {
  if (!strPath.empty() && strPath.back() == kPathSep) strPath.pop_back();
  return strPath;
}

}  // namespace

std::string DirectoryOf(const std::string& strPath) {
  size_t nSep = strPath.find_last_of(kPathSep);
  return nSep == std::string::npos ? std::string() : strPath.substr(0, nSep + 1);
}

std::string FileNameOf(const std::string& strPath, bool bWithExtension) {
  size_t nSep = strPath.find_last_of(kPathSep);
  if (nSep == std::string::npos) return {};
  if (bWithExtension) return strPath.substr(nSep + 1);
  size_t nDot = strPath.find_last_of('.');
  if (nDot == std::string::npos || nDot < nSep) return {};
  return strPath.substr(nSep + 1, nDot - nSep - 1);
}

void CollapseBackslashes(std::string& strPath) {
  // A leading pair names a network location: it stays, the rest collapses.
  size_t nKeep = strPath.size() > 2 && strPath[0] == kPathSep && strPath[1] == kPathSep ? 2 : 0;
  std::string strOut = strPath.substr(0, nKeep);
  for (size_t i = nKeep; i < strPath.size(); ++i) {
    if (strPath[i] == kPathSep && strOut.size() > nKeep && strOut.back() == kPathSep) continue;
    strOut += strPath[i];
  }
  strPath = std::move(strOut);
}

bool DirectoryExists(const std::string& strPath) {
  std::string strDir = WithoutTrailingSep(strPath);
  if (strDir.empty()) return false;
  bool bIsDir = false;
  return StatIsDirectory(strDir, bIsDir) && bIsDir;
}

bool FileExists(const std::string& strPath) {
  if (strPath.empty()) return false;
  bool bIsDir = false;
  return StatIsDirectory(strPath, bIsDir) && !bIsDir;
}

bool CreateDirectoryChain(const std::string& strPath) {
  std::string strDir = WithoutTrailingSep(strPath);
  if (DirectoryExists(strDir)) return true;
  std::vector<std::string> prefixes;
  for (size_t i = 0; i < strDir.size(); ++i) {
    if (strDir[i] == kPathSep) prefixes.push_back(strDir.substr(0, i));
    if (i + 1 == strDir.size()) prefixes.push_back(strDir);
  }
  for (size_t i = 1; i < prefixes.size(); ++i) {
    // Existing parents and missing grandparents are not errors here; the
    // final test decides.
    if (!prefixes[i].empty()) mkdir(prefixes[i].c_str(), 0777);
  }
  return DirectoryExists(strDir);
}

bool EnsureDirectory(const std::string& strPath) { return DirectoryExists(strPath) || CreateDirectoryChain(strPath); }

bool DirectoryHasEntries(const std::string& strPath) {
  if (strPath.empty()) return false;
  DIR* pDir = opendir(strPath.c_str());
  if (!pDir) return false;
  bool bAny = false;
  while (dirent* pEntry = readdir(pDir)) {
    if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0) {
      bAny = true;
      break;
    }
  }
  closedir(pDir);
  return bAny;
}

}  // namespace veltroy
