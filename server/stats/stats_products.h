// Product names for the funnel, from a small text file of "ID = Name" lines
// ('#' starts a comment). The names are the maker's own; nothing is checked
// against the installers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace veltroy::stats {

using ProductNames = std::map<uint32_t, std::string>;

// False and a message naming the file and line when the file cannot be read or a line is malformed.
bool LoadProductNames(const std::string& strPath, ProductNames& names, std::string& strError);

}  // namespace veltroy::stats
