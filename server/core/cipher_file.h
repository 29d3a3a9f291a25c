// --cipher-tables FILE: the substitution table and key-schedule positions of
// installers built with other cipher settings, in the build configuration's
// own two lines (cipher.subst=..., cipher.offsets=...).
#pragma once

#include <string>

#include "msg/cipher.h"

namespace veltroy::server {

// Reads FILE over tables: each line present replaces its part; blank lines
// and '#' comments are skipped. false with "FILE:LINE: reason" on a line
// that is malformed, unknown or given twice, or a table that is not a
// permutation.
bool LoadCipherTablesFile(const std::string& strPath, CipherTables& tables, std::string& strError);

}  // namespace veltroy::server
