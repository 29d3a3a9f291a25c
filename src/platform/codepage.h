// Conversion between UTF-8 (our texts and file names) and GBK (the code page
// of every text on the installation protocol and in the file list).
#pragma once

#include <string>
#include <string_view>

namespace veltroy {

// Converts UTF-8 to GBK. false (out unspecified) when the input is not valid
// UTF-8 or holds a character that GBK cannot represent; no substitution.
bool Utf8ToGbk(std::string_view in, std::string& out);

// Converts GBK to UTF-8. false (out unspecified) when the input is not valid
// GBK (a truncated double-byte character, an unassigned code).
bool GbkToUtf8(std::string_view in, std::string& out);

}  // namespace veltroy
