// The static installer's GBK table against glibc's converter: every code
// both ways, and the refusals of codepage.h.
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/gbk_table.h"

namespace veltroy {
namespace {

std::string Utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(GbkTable, EveryDoubleByteCodeAsIconvReadsIt) {
  size_t nMismatch = 0;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
      const std::string in{static_cast<char>(lead), static_cast<char>(trail)};
      std::string a, b;
      const bool bA = GbkToUtf8(in, a), bB = TableGbkToUtf8(in, b);
      if (bA != bB || (bA && a != b)) ++nMismatch;
    }
  }
  EXPECT_EQ(nMismatch, 0u);
}

TEST(GbkTable, EveryBmpCharacterAsIconvWritesIt) {
  size_t nMismatch = 0;
  uint32_t nFirst = 0;
  for (uint32_t cp = 1; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string in = Utf8Of(cp);
    std::string a, b;
    const bool bA = Utf8ToGbk(in, a), bB = TableUtf8ToGbk(in, b);
    if (bA != bB || (bA && a != b)) {
      if (!nMismatch) nFirst = cp;
      ++nMismatch;
    }
  }
  EXPECT_EQ(nMismatch, 0u) << "first at U+" << std::hex << nFirst;
}

TEST(GbkTable, Refusals) {
  std::string out;
  for (const std::string& bad :
       {std::string("\x81"), std::string("\x81\x7f"), std::string("\xff\x40"), std::string("\x81\x30")})
    EXPECT_FALSE(TableGbkToUtf8(bad, out)) << bad.size();
  for (const std::string& bad :
       {std::string("\xc0\x80"), std::string("\xed\xa0\x80"), std::string("\xe4\xb8"), std::string("\xf0\x9f\x98\x80")})
    EXPECT_FALSE(TableUtf8ToGbk(bad, out)) << bad.size();
  ASSERT_TRUE(TableUtf8ToGbk("特马克.dat", out));
  std::string back;
  ASSERT_TRUE(TableGbkToUtf8(out, back));
  EXPECT_EQ(back, "特马克.dat");
}

}  // namespace
}  // namespace veltroy
