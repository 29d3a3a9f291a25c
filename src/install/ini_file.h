// A private-profile style INI write: one key of one section is set, every
// other section, key and comment of the file stays. The file is replaced
// through the atomic writer; a symbolic link in its place is replaced, never
// read or written through.
#pragma once

#include <string>

namespace veltroy {

// false when the existing file cannot be read (it is then left alone) or the
// new file cannot be written.
bool WriteIniValue(const std::string& strPath, const std::string& strSection, const std::string& strKey,
                   const std::string& strValue);

// The value, or strDefault when the file, section or key is missing.
std::string ReadIniValue(const std::string& strPath, const std::string& strSection, const std::string& strKey,
                         const std::string& strDefault = "");

}  // namespace veltroy
