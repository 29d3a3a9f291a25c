// Windows paths as the user reads them: the folder field and the paths in
// box texts get '\', the rest of a text stays as it is.
#include <gtest/gtest.h>

#include "platform/shown_path.h"

namespace veltroy {
namespace {

TEST(ShownPath, WindowsFolderField) {
  EXPECT_EQ(WindowsShownPath("C:/Hollin/Tremark/"), "C:\\Hollin\\Tremark\\");
  EXPECT_EQ(WindowsShownPath("C:/"), "C:\\");
}

TEST(ShownPath, PathsInTexts) {
  const struct {
    const char* pszIn;
    const char* pszShown;
  } kCases[] = {
      {"创建临时目录失败(C:/Hollin/Tremark/Plugins/)", "创建临时目录失败(C:\\Hollin\\Tremark\\Plugins\\)"},
      {"无法写入 D:/Program Files/特马克/a.dat：拒绝访问", "无法写入 D:\\Program Files\\特马克\\a.dat：拒绝访问"},
      // Two paths, each to the end of its line or a character names never hold.
      {"C:/a/b\nthen x/y", "C:\\a\\b\nthen x/y"},
      {"\"C:/a/b\" and 1/2", "\"C:\\a\\b\" and 1/2"},
      // Not a drive: a word ending in a letter and ':', a URL, a bare ratio.
      {"see http://example.com/a", "see http://example.com/a"},
      {"ab:/x 10 KiB/s", "ab:/x 10 KiB/s"},
      {"C:", "C:"},
  };
  for (const auto& c : kCases) EXPECT_EQ(WindowsPathsInText(c.pszIn), c.pszShown) << c.pszIn;
}

TEST(ShownPath, PosixShowsOurForm) {
  EXPECT_EQ(ShownPath("/home/u/Hollin/"), "/home/u/Hollin/");
  EXPECT_EQ(ShowPathsIn("无法写入 /home/u/a"), "无法写入 /home/u/a");
  EXPECT_EQ(PathFromUser("/home/u/a\\b"), "/home/u/a\\b");
}

}  // namespace
}  // namespace veltroy
