// The uninstall's records: the path list read back strictly, command-line
// quoting of the entry, and the refusals that leave everything in place.
#include <gtest/gtest.h>

#include "install/filelist.h"
#include "install/uninstall.h"

namespace veltroy {
namespace {

TEST(Uninstall, PathListRoundTripsAndRefusesWhatIsNoPlainPath) {
  const std::vector<RelPath> files = {{"Tremark.exe"}, {"data", "levels", "特马克.dat"}};
  EXPECT_EQ(ParseUninstallList(BuildUninstallList(files)), files);
  const std::string h = std::string(kUninstallListHeader) + "\n";
  EXPECT_EQ(ParseUninstallList(h + "a/b\r\n\nc\n"), (std::vector<RelPath>{{"a", "b"}, {"c"}}));
  for (const std::string& bad : {std::string("a/b\n"), h + "../x\n", h + "a/../x\n", h + "/abs\n", h + "a//b\n",
                                 h + "a\\b\n", h + "./a\n", h + std::string("a\0b\n", 4)})
    EXPECT_FALSE(ParseUninstallList(bad)) << bad;
}

TEST(Uninstall, EntryKeyAndCommandQuoting) {
  EXPECT_EQ(UninstallKeyPath("特马克游戏中心"),
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\特马克游戏中心");
  EXPECT_EQ(UninstallKeyPath("a\\b/c"), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\a_b_c");
  EXPECT_EQ(UninstallKeyPath("  "), "");
  EXPECT_EQ(QuoteCommandArgument("C:\\Program Files\\x.exe"), "\"C:\\Program Files\\x.exe\"");
  // A trailing backslash would escape the closing quote: doubled.
  EXPECT_EQ(QuoteCommandArgument("C:\\"), "\"C:\\\\\"");
  EXPECT_EQ(QuoteCommandArgument("a\"b"), "\"a\\\"b\"");
}

}  // namespace
}  // namespace veltroy
