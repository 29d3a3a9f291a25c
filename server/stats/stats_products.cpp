/*
 * Reads a text file line by line into a map from product number to name, replacing whatever the
 * map held. Blank and comment lines are skipped, and the first malformed line ends the load with
 * its number in the message, leaving the entries read before it in the map.
 */
#include "stats_products.h"

#include <fstream>

#include "stats_report.h"

namespace veltroy::stats {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

bool LoadProductNames(const std::string& strPath, ProductNames& names, std::string& strError) {
  names.clear();
  std::ifstream in(strPath);
  if (!in) {
    strError = "cannot read the product names file " + strPath;
    return false;
  }
  std::string strLine;
  for (int nLine = 1; std::getline(in, strLine); ++nLine) {
    std::string strText = Trim(strLine.substr(0, strLine.find('#')));
    if (strText.empty()) continue;
    // Only the first '=' splits, so "7 = A=B" gives 7 the name "A=B".
    size_t nEq = strText.find('=');
    auto nId = nEq == std::string::npos ? std::nullopt : ParseU32(Trim(strText.substr(0, nEq)));
    std::string strName = nEq == std::string::npos ? "" : Trim(strText.substr(nEq + 1));
    if (!nId || strName.empty()) {
      strError = strPath + " line " + std::to_string(nLine) + ": expected PRODUCT_ID = Name";
      return false;
    }
    // A repeated ID keeps the later name.
    names[*nId] = strName;
  }
  return true;
}

}  // namespace veltroy::stats
