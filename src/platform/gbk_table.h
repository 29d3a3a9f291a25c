// GBK without the system's converter, for the static Linux installer (a
// static program cannot load glibc's gconv modules, so iconv knows no GBK
// there). The table is glibc's GBK (tools/gbktable writes it): ASCII as it
// is, 0x80 for U+20AC, and the double-byte codes, lead 0x81..0xFE, trail
// 0x40..0xFE but 0x7F. The same contracts as codepage.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltroy {

constexpr unsigned kGbkLeadFirst = 0x81, kGbkLeadCount = 0xFE - 0x81 + 1;
constexpr unsigned kGbkTrailFirst = 0x40, kGbkTrailCount = 0xFE - 0x40 + 1;
// The code point of each double-byte code (row by lead byte), 0 for none.
extern const uint16_t kGbkToUnicode[kGbkLeadCount * kGbkTrailCount];

bool TableUtf8ToGbk(std::string_view in, std::string& out);
bool TableGbkToUtf8(std::string_view in, std::string& out);

}  // namespace veltroy
