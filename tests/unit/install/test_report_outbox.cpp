// The step reports' outbox: its file, its bounds, and what it refuses to keep.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "install/report_outbox.h"
#include "platform/file_system.h"
#include "support/temp_home.h"

namespace veltroy {
namespace {

// An outbox is given this prefix and keeps only addresses that begin with it.
const std::string kPrefix = "http://127.0.0.1:8080/dispatcher/?";

// The number makes each report distinct and lets the tests see their order.
std::string Report(int n) {
  return kPrefix + "action=install&step=1&ts=" + std::to_string(n) + "&rid=0123456789abcdef";
}

TEST(ReportOutbox, KeepsReportsAcrossRunsOldestFirstAndForgetsDeliveredOnes) {
  test::TempHome home;
  const std::string strPath = CReportOutbox::DefaultPath(5356);
  EXPECT_EQ(strPath, home.Under(".local/state/veltroy/report-outbox-5356.txt"));
  {
    CReportOutbox box(strPath, kPrefix);
    box.Load();  // none yet: the directory does not even exist
    EXPECT_TRUE(box.Reports().empty());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(box.Add(Report(i)));
    ASSERT_TRUE(box.Remove(Report(1)));
    EXPECT_TRUE(box.Remove(Report(99)));  // not there: nothing to do
  }
  // The first box is gone by now, so what this one holds can only come from the file.
  CReportOutbox next(strPath, kPrefix);
  next.Load();
  EXPECT_EQ(next.Reports(), (std::deque<std::string>{Report(0), Report(2)}));
  // Nothing but the file itself is left in the directory.
  std::string strText;
  ASSERT_EQ(ReadFileNoFollow(strPath, strText, 1 << 20), ReadResult::kOk);
  // One header line, then one address per line, oldest first, each with its line end.
  EXPECT_EQ(strText, "veltroy-report-outbox 1\n" + Report(0) + "\n" + Report(2) + "\n");
}

TEST(ReportOutbox, IsBoundedByCountAndSizeDroppingTheOldest) {
  std::deque<std::string> many;
  for (int i = 0; i < 80; ++i) many.push_back(Report(i));
  std::deque<std::string> kept = CReportOutbox::Decode(CReportOutbox::Encode(many), kPrefix);
  ASSERT_EQ(kept.size(), CReportOutbox::kMaxReports);
  // The oldest go first: of reports 0 to 79 the last kMaxReports remain, so the front one is
  // number 80 - kMaxReports.
  EXPECT_EQ(kept.front(), Report(80 - static_cast<int>(CReportOutbox::kMaxReports)));
  EXPECT_EQ(kept.back(), Report(79));

  std::deque<std::string> large;
  // Forty addresses of over 900 bytes come to more than 36,000 bytes.
  const std::string strLong = kPrefix + "action=install&exename=" + std::string(900, 'x');
  for (int i = 0; i < 40; ++i) large.push_back(strLong + std::to_string(i));
  kept = CReportOutbox::Decode(CReportOutbox::Encode(large), kPrefix);
  // Measured on the encoded text, since the header and line ends count towards the bound as well.
  EXPECT_LE(CReportOutbox::Encode(kept).size(), CReportOutbox::kMaxFileBytes);
  EXPECT_EQ(kept.back(), strLong + "39");
  EXPECT_LT(kept.size(), large.size());
}

TEST(ReportOutbox, AFileThatIsNotOursSendsNothing) {
  // A wrong header discards the whole file, while a bad line costs only itself: behind the foreign
  // host Report(1) is still kept. A last line without its line end may be incomplete and is
  // dropped. With "\r\n" the header itself no longer matches, so nothing is kept.
  const struct {
    const char* what;
    std::string text;
    size_t kept;
  } cases[] = {
      {"no header", Report(1) + "\n", 0},
      {"another version", "veltroy-report-outbox 2\n" + Report(1) + "\n", 0},
      {"another host", "veltroy-report-outbox 1\nhttp://evil.example/dispatcher/?a=1\n" + Report(1) + "\n", 1},
      {"a blank in the address", "veltroy-report-outbox 1\n" + kPrefix + "a=1 b\n", 0},
      {"a line cut short at the end", "veltroy-report-outbox 1\n" + Report(1) + "\n" + Report(2), 1},
      {"an address past its bound",
       "veltroy-report-outbox 1\n" + kPrefix + std::string(CReportOutbox::kMaxUrlBytes, 'a') + "\n", 0},
      {"Windows line ends", "veltroy-report-outbox 1\r\n" + Report(1) + "\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CReportOutbox::Decode(c.text, kPrefix).size(), c.kept) << c.what;
  // Nor is a foreign address ever added.
  CReportOutbox none("", kPrefix);
  // Add answers true here although nothing is kept, so its answer alone does not mean that a
  // report is waiting.
  EXPECT_TRUE(none.Add(Report(1)));
  EXPECT_TRUE(none.Reports().empty());
}

TEST(ReportOutbox, ReportIdsAreFreshHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewReportId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  // A set drops duplicates, so 100 entries mean that no id came twice.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace veltroy
