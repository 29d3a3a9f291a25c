// The dispatcher's parsers without a server: the report query, the funnel
// filters, the test-build tag and the product names file.
#include <gtest/gtest.h>

#include <fstream>

#include "stats/stats_filter.h"
#include "stats/stats_products.h"
#include "stats/stats_report.h"
#include "support_stats.h"

namespace veltroy::stats::test {
namespace {

// These tests run the parsers in the order a request would: ParseQueryString fills QueryParams,
// then ParseReport or ParseFunnelFilter turns them into checked values or gives a reason for
// refusing. The tag check and the product names loader are called directly, the loader on files
// written to a temporary directory. kBase is a complete step 1 report that ends at "exename=", so
// text appended to it becomes the name, and further fields can follow after an ampersand.
const std::string kBase = "action=install&gid=13&pid=5356&step=1&channelid=48&ts=9&exename=";

TEST(ReportQuery, AValueIsEverythingAfterTheFirstEquals) {
  // Splitting comes before decoding, so the "%3D" in "a%3Db.exe" ends up as a plain equals sign in
  // the name. Likewise a bare plus becomes a space while "%2B" becomes a plus.
  const struct {
    std::string strExeQuery, strExpected;
  } cases[] = {
      {"setup=evil.exe", "setup=evil.exe"},
      {"a==b", "a==b"},
      {"a%3Db.exe", "a=b.exe"},
      {"a+b%2B.exe", "a b+.exe"},
      {"100%.exe", "100%.exe"},  // a '%' without two hex digits stays
      {"%zz%4", "%zz%4"},
      {"%E5%AE%89.exe", "\xE5\xAE\x89.exe"},
  };
  for (const auto& c : cases) {
    QueryParams params;
    ParseQueryString(kBase + c.strExeQuery, params);
    InstallReport report;
    std::string strReason;
    ASSERT_TRUE(ParseReport(params, report, strReason)) << c.strExeQuery << ": " << strReason;
    EXPECT_EQ(report.strExeName, c.strExpected);
  }
}

TEST(ReportQuery, RepeatedFieldsAndBadFailuresAreRefused) {
  // pszReason is only the start of the expected reason. A repeated unknown field such as utm is
  // refused too, but the reason does not repeat its name.
  const struct {
    std::string strQuery;
    const char* pszReason;
  } cases[] = {
      {"action=install&" + kBase + "a.exe", "action is given more than once"},
      {"action=uninstall&" + kBase + "a.exe", "action is given more than once"},
      {kBase + "a.exe&exename=b.exe", "exename is given more than once"},
      {kBase + "a.exe&utm=1&utm=2", "a field is given more than once"},
      {kBase + "a.exe&error=5", "error goes only with step 6"},
      {"action=install&gid=13&pid=1&step=6&channelid=48&ts=9&exename=a", "error is missing"},
      {"action=install&gid=13&pid=1&step=6&channelid=48&ts=9&exename=a&error=-1", "error must be"},
      {"action=install&gid=13&pid=1&step=7&channelid=48&ts=9&exename=a", "step must be from 0 to 5"},
  };
  for (const auto& c : cases) {
    QueryParams params;
    ParseQueryString(c.strQuery, params);
    InstallReport report;
    std::string strReason;
    EXPECT_FALSE(ParseReport(params, report, strReason)) << c.strQuery;
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(strReason.rfind(c.pszReason, 0), 0u) << c.strQuery << ": " << strReason;
  }
  QueryParams params;
  // Step 6 is accepted once it comes with an error number, and a single unknown field does not
  // stop the report.
  ParseQueryString("action=install&gid=13&pid=1&step=6&channelid=48&ts=9&exename=a&error=10061&other=x", params);
  InstallReport report;
  std::string strReason;
  ASSERT_TRUE(ParseReport(params, report, strReason)) << strReason;
  EXPECT_EQ(report.nStep, kFailedStep);
  EXPECT_EQ(report.nError, 10061u);
}

TEST(ReportQuery, TestBuildsAreNamedByTheirTag) {
  // The tag is "_T" in either case followed by a number other than 0: "_T01" counts as 1, while
  // "_T" without digits and "_T0" do not mark a test build.
  const struct {
    const char* pszName;
    bool bTest;
  } cases[] = {
      {"setup.exe", false},         {"setup_T1.exe", true},       {"setup_t2.exe", true},
      {"setup_T0.exe", false},      {"setup_T.exe", false},       {"A_T_T1.EXE", false},  // only the first tag counts
      {"s_P5356_T01_U7.exe", true}, {"s_T4294967296.exe", false},  // the installer's number wraps to 0
  };
  for (const auto& c : cases) EXPECT_EQ(IsTestBuildName(c.pszName), c.bTest) << c.pszName;
}

TEST(FunnelFilter, ValuesAreCheckedAndRoundTrip) {
  QueryParams params;
  ParseQueryString("from=2026-12-18&to=2026-12-19T10%3A30Z&gid=13&pid=&channelid=48&extra=1", params);
  FunnelFilter filter;
  std::string strReason;
  ASSERT_TRUE(ParseFunnelFilter(params, filter, strReason)) << strReason;
  // Midnight UTC on 2026-12-18 in milliseconds; the end below is 34.5 hours later, 124200000 ms.
  EXPECT_EQ(filter.fromMs, 1797552000000);
  EXPECT_EQ(filter.toMs, 1797676200000);
  EXPECT_EQ(filter.nGroupId, 13u);
  EXPECT_FALSE(filter.nProductId);  // empty: no filter
  EXPECT_EQ(filter.nChannelId, 48u);
  // The written form spells out full UTC times to the second and leaves out both the empty pid and
  // the unknown field.
  EXPECT_EQ(FilterQuery(filter), "from=2026-12-18T00:00:00Z&to=2026-12-19T10:30:00Z&gid=13&channelid=48");

  // Among these are a month 13, a day that February lacks, an hour 25, a repeated field and a
  // minute of one digit.
  for (const char* pszBad : {"from=2026-13-01", "from=2026-02-30", "to=yesterday", "to=2026-12-18T25", "gid=-1",
                             "pid=1&pid=2", "from=2026-12-18T10:3"}) {
    ParseQueryString(pszBad, params);
    EXPECT_FALSE(ParseFunnelFilter(params, filter, strReason)) << pszBad;
    EXPECT_FALSE(strReason.empty());
  }
}

TEST(ProductNames, FileIsReadLineByLine) {
  TempDir dir;
  std::string strPath = (dir.Path() / "products.conf").string();
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // it is loaded. The lines cover a comment of its own, one after a value, blanks around the
  // equals sign and an empty line.
  std::ofstream(strPath) << "# our products\n5356 = 示例播放器  # the player\n\n12=Tools\n";
  ProductNames names;
  std::string strError;
  ASSERT_TRUE(LoadProductNames(strPath, names, strError)) << strError;
  EXPECT_EQ(names, (ProductNames{{5356, "示例播放器"}, {12, "Tools"}}));

  std::ofstream(strPath) << "5356 = Player\nnot a line\n";
  EXPECT_FALSE(LoadProductNames(strPath, names, strError));
  EXPECT_NE(strError.find("line 2"), std::string::npos) << strError;
  EXPECT_FALSE(LoadProductNames((dir.Path() / "missing").string(), names, strError));
}

}  // namespace
}  // namespace veltroy::stats::test
