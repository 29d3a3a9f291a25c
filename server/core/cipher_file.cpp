/*
 * Parses key=value lines into a working copy of the caller's cipher tables and hands that copy
 * over once the whole file has been accepted.
 */
#include "cipher_file.h"

#include <fstream>
#include <set>

namespace veltroy::server {

bool LoadCipherTablesFile(const std::string& strPath, CipherTables& tables, std::string& strError) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) {
    strError = strPath + ": cannot open the cipher tables file";
    return false;
  }
  // Every error returns before the final assignment, so a failure halfway leaves the caller's
  // tables as they were.
  CipherTables t = tables;
  std::set<std::string> seen;
  std::string line;
  int nLine = 0;
  while (std::getline(in, line)) {
    ++nLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A '#' counts only in the first column; an indented one is rejected below as an unknown key.
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    const std::string where = strPath + ":" + std::to_string(nLine) + ": ";
    const size_t eq = line.find('=');
    // Without '=' the key is empty and fails the next test, so eq + 1 further down never works on
    // npos.
    const std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
    if (key != "cipher.subst" && key != "cipher.offsets") {
      strError = where + "expected cipher.subst=... or cipher.offsets=...";
      return false;
    }
    if (!seen.insert(key).second) {
      strError = where + key + " is given twice";
      return false;
    }
    std::string why;
    const std::string value = line.substr(eq + 1);
    const bool bGood =
        key == "cipher.subst" ? ParseCipherSubst(value, t.subst, &why) : ParseCipherOffsets(value, t.offsets, &why);
    if (!bGood) {
      strError = where + why;
      return false;
    }
  }
  if (seen.empty()) {
    strError = strPath + ": holds neither cipher.subst nor cipher.offsets";
    return false;
  }
  tables = t;
  return true;
}

}  // namespace veltroy::server
