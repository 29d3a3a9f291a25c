// Paths past MAX_PATH: the long form at the system call, and an install
// directory deeper than 260 characters that the install file system, the
// writer and the uninstall's removal all reach.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/file_system.h"
#include "platform/install_fs.h"
#include "platform/remove_below.h"
#include "platform/tick.h"
#include "platform/win32_text.h"

namespace veltroy {
namespace {

TEST(LongPaths, LongFormPastTheLimitOnly) {
  const std::wstring seg(60, L'd');
  const std::wstring deep = L"C:\\" + seg + L"\\" + seg + L"\\" + seg + L"\\" + seg + L"\\" + seg;
  EXPECT_EQ(LongPathForm(L"C:\\short\\path"), L"C:\\short\\path");
  EXPECT_EQ(LongPathForm(deep), L"\\\\?\\" + deep);
  // "." and ".." and doubled separators resolved, never above the drive.
  EXPECT_EQ(LongPathForm(L"C:\\..\\.\\" + seg + L"\\\\x\\..\\" + deep.substr(3)),
            L"\\\\?\\C:\\" + seg + L"\\" + deep.substr(3));
  EXPECT_EQ(LongPathForm(L"\\\\server\\share\\..\\..\\" + deep.substr(3)),
            L"\\\\?\\UNC\\server\\share\\" + deep.substr(3));
  EXPECT_EQ(LongPathForm(L"\\\\?\\" + deep), L"\\\\?\\" + deep);  // already long
  EXPECT_EQ(LongPathForm(deep.substr(3)), deep.substr(3));        // relative: as given
  EXPECT_EQ(NarrowPath(L"\\\\?\\C:\\a\\b"), "C:/a/b");
  EXPECT_EQ(NarrowPath(L"\\\\?\\UNC\\server\\share\\a"), "//server/share/a");
  EXPECT_EQ(WidenPath("C:/" + std::string(300, 'x')), L"\\\\?\\C:\\" + std::wstring(300, L'x'));
}

TEST(LongPaths, AnInstallDirectoryDeeperThan260Characters) {
  wchar_t base[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
  const std::string root =
      NarrowPath(base) + "veltroy-long-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(TickCount());
  std::string inst = root;
  RelPath below;
  for (int i = 0; i < 6; ++i) {
    below.push_back("深层目录-" + std::string(50, static_cast<char>('a' + i)));
    inst += "/" + below.back();
  }
  ASSERT_GT(inst.size(), 300u);
  ASSERT_TRUE(CreateDirectoryChain(inst));
  EXPECT_TRUE(DirectoryExists(inst + "/"));
  const std::string text = "deep\n";
  ASSERT_EQ(WriteFileBelow(inst, {"data", "levels", "特马克.dat"}, reinterpret_cast<const uint8_t*>(text.data()),
                           text.size()),
            WriteResult::kOk);
  std::string back;
  EXPECT_EQ(ReadFileNoFollow(inst + "/data/levels/特马克.dat", back, 1024), ReadResult::kOk);
  EXPECT_EQ(back, text);
  EXPECT_TRUE(FileExists(inst + "/data/levels/特马克.dat"));
  EXPECT_EQ(RemoveFileBelow(inst, {"data", "levels", "特马克.dat"}), RemoveResult::kRemoved);
  EXPECT_EQ(RemoveEmptyDirBelow(inst, {"data", "levels"}), RemoveResult::kRemoved);
  EXPECT_EQ(RemoveEmptyDirBelow(inst, {"data"}), RemoveResult::kRemoved);
  EXPECT_EQ(RemoveEmptyInstallDir(inst), RemoveResult::kRemoved);
  RelPath top = {below.front()};
  DeleteTreeBelow(root, top);
  RemoveDirectoryW(WidenPath(root).c_str());
  EXPECT_FALSE(DirectoryExists(root));
}

}  // namespace
}  // namespace veltroy
