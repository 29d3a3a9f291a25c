#include <gtest/gtest.h>

#include <string>

#include "app/build_config.h"

using veltroy::BuildConfigRaw;
using veltroy::GetBuildConstants;

TEST(BuildConfig, TableCarriesWhatTheFileSays) {
  // The raw table does no trimming or checking, so blanks and further "=" signs must come through
  // unchanged. An absent entry is a null pointer, which differs from an empty text.
  struct Case {
    int id;
    const char* expected;  // nullptr: absent
  } cases[] = {
      {101, "关于 Veltroy(&A)..."},
      {113, "  13  "},     // blanks survive into the table
      {115, "产品=名称"},  // everything after the first '='
      {121, "example.net:5210"},
      {112, nullptr},  // absent key
      {999, nullptr},
  };
  for (const auto& c : cases) {
    const char* v = BuildConfigRaw(c.id);
    if (c.expected == nullptr) {
      EXPECT_EQ(v, nullptr) << c.id;
    } else {
      // ASSERT, because building a std::string from a null pointer below would be undefined
      // behaviour.
      ASSERT_NE(v, nullptr) << c.id;
      EXPECT_EQ(std::string(v), c.expected) << c.id;
    }
  }
}

TEST(BuildConfig, NamedConstants) {
  const auto& k = GetBuildConstants();
  EXPECT_STREQ(k.pszFallbackUnicom, "10.0.0.1");
  EXPECT_STREQ(k.pszFallbackTelecom, "10.0.0.2");
  EXPECT_STREQ(k.pszFallbackOther, "10.0.0.3");
  EXPECT_STREQ(k.pszStatsHost, "stats.example.net");
  EXPECT_FALSE(k.bStatsFailures);   // optional, off when absent
  EXPECT_FALSE(k.bDurableInstall);  // likewise
  // The version texts: given ones verbatim, version.product from entry 115.
  EXPECT_STREQ(k.pszVersion, "2.5");
  EXPECT_STREQ(k.pszVersionCopyright, "© 2027 \"Ostberry\"");
  EXPECT_STREQ(k.pszVersionCompany, "");
  EXPECT_STREQ(k.pszVersionProduct, "产品=名称");
  EXPECT_STREQ(k.pszWebGroups, "13,15");  // likewise: the groups that report
  EXPECT_STREQ(k.pszLimitRate, "500K");
  EXPECT_EQ(k.cipherKey[0], 0x00);
  EXPECT_EQ(k.cipherKey[1], 0x01);
  EXPECT_EQ(k.cipherKey[15], 0xff);
  // cipher.subst is absent: the default table; cipher.offsets is given.
  EXPECT_EQ(k.cipherTables.subst, veltroy::DefaultCipherTables().subst);
  EXPECT_EQ(k.cipherTables.offsets, (std::array<uint8_t, 6>{1, 3, 5, 7, 9, 11}));
  EXPECT_STREQ(k.pszTrustPublicKeys,
               "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a, "
               "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_STREQ(k.pszTrustRootKeys,
               "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c, "
               "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(k.nTrustThreshold, 2u);
}
