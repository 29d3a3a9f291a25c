#include <array>
#include <mutex>

#include "platform/gbk_table.h"

namespace veltroy {
namespace {

constexpr uint32_t kEuro = 0x20AC;

// Each BMP code point's GBK code (0 for none), the first in table order
// where several codes give the same character.
const std::array<uint16_t, 0x10000>& UnicodeToGbk() {
  static std::array<uint16_t, 0x10000> table{};
  static std::once_flag once;
  std::call_once(once, [] {
    for (unsigned lead = 0; lead < kGbkLeadCount; ++lead) {
      for (unsigned trail = 0; trail < kGbkTrailCount; ++trail) {
        const uint16_t cp = kGbkToUnicode[lead * kGbkTrailCount + trail];
        if (cp != 0 && table[cp] == 0)
          table[cp] = static_cast<uint16_t>(((kGbkLeadFirst + lead) << 8) | (kGbkTrailFirst + trail));
      }
    }
  });
  return table;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One UTF-8 character at in[i]; false for an invalid sequence (overlong,
// a surrogate, truncated, past U+10FFFF).
bool NextUtf8(std::string_view in, size_t& i, uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(in[i]);
  size_t n = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  } else if ((c >> 5) == 6) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c >> 4) == 14) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c >> 3) == 30) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  for (size_t k = 1; k <= n; ++k) {
    if (i + k >= in.size()) return false;
    const unsigned char t = static_cast<unsigned char>(in[i + k]);
    if ((t & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (t & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += n + 1;
  return true;
}

}  // namespace

bool TableGbkToUtf8(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == 0x80) {
      AppendUtf8(out, kEuro);
      ++i;
      continue;
    }
    if (c < kGbkLeadFirst || c > 0xFE || i + 1 >= in.size()) return false;
    const unsigned char t = static_cast<unsigned char>(in[i + 1]);
    if (t < kGbkTrailFirst || t > 0xFE || t == 0x7F) return false;
    const uint16_t cp = kGbkToUnicode[(c - kGbkLeadFirst) * kGbkTrailCount + (t - kGbkTrailFirst)];
    if (cp == 0) return false;
    AppendUtf8(out, cp);
    i += 2;
  }
  return true;
}

bool TableUtf8ToGbk(std::string_view in, std::string& out) {
  out.clear();
  const std::array<uint16_t, 0x10000>& table = UnicodeToGbk();
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = 0;
    if (!NextUtf8(in, i, cp)) return false;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    const uint16_t code = cp < 0x10000 ? table[cp] : 0;
    if (code == 0) {
      if (cp != kEuro) return false;
      out += static_cast<char>(0x80);
      continue;
    }
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xFF);
  }
  return true;
}

}  // namespace veltroy
