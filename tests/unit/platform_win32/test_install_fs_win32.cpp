// The install file system on Windows: names Windows reads as something else
// are refused, files land in place (case-blind), a tree is removed whole
// (the clean-up's own test is in test_staged_commit_win32.cpp).
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "platform/file_system.h"
#include "platform/install_fs.h"
#include "platform/tick.h"
#include "platform/win32_text.h"

namespace veltroy {
namespace {

// Runs real reads, writes and deletions inside a fresh directory per test, with m_inst as the base
// below which relative paths are resolved. SetUp has to fill m_root and m_inst before Write or
// Read can form a path, and TearDown takes the tree away again. Tests put files in through Write,
// then judge the result through Read or a direct directory query.
class InstallFsWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
    m_root =
        NarrowPath(base) + "veltroy-ifs-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(TickCount());
    m_inst = m_root + "/inst";
    ASSERT_TRUE(CreateDirectoryChain(m_inst));
  }
  void TearDown() override {
    // Empties m_root first, because RemoveDirectoryW only removes an empty directory.
    DeleteTreeBelow(m_root, {"inst"});
    RemoveDirectoryW(WidenPath(m_root).c_str());
  }
  WriteResult Write(const RelPath& path, const std::string& text) {
    return WriteFileBelow(m_inst, path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  std::string Read(const std::string& rel) {
    std::string out;
    return ReadFileNoFollow(m_inst + "/" + rel, out, 1 << 20) == ReadResult::kOk ? out : "<none>";
  }
  std::string m_root, m_inst;
};

TEST_F(InstallFsWin32, NamesWindowsReadsAsSomethingElseAreRefused) {
  // Each entry is one path split into components. {"sub", "CON", "x.txt"} hides the bad name
  // behind a good one, which is what the check on "sub" below relies on.
  const RelPath refused[] = {
      {"NUL"},      {"con.txt"},     {"COM1"},      {"lpt9.log"},
      {"a:stream"}, {"C:", "x.txt"}, {"dir.", "x"}, {"trailing-space "},
      {"a?b"},      {"a*b"},         {"a|b"},       {"sub", "CON", "x.txt"},
      {"a\\b"},     {"x<y"},         {"x\"y"},
  };
  for (const RelPath& path : refused) {
    std::string shown;
    for (const auto& s : path) shown += "[" + s + "]";
    EXPECT_EQ(Write(path, "x"), WriteResult::kRefused) << shown;
  }
  EXPECT_FALSE(DirectoryHasEntries(m_inst + "/sub")) << "nothing left of a refused write";
}

TEST_F(InstallFsWin32, FilesLandInPlaceCaseBlind) {
  ASSERT_EQ(Write({"Data", "Maps", "level1.map"}, "one"), WriteResult::kOk);
  ASSERT_EQ(Write({"data", "MAPS", "LEVEL1.MAP"}, "two"), WriteResult::kOk);
  EXPECT_EQ(Read("Data/Maps/level1.map"), "two");
  // The spelling on disk stays that of the first write, although the second write and this lookup
  // use others.
  EXPECT_EQ(OnDiskPath(m_inst, {"DATA", "maps", "Level1.Map"}), m_inst + "/Data/Maps/level1.map");
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(WidenPath(m_inst + "/Data/Maps/.veltroy-tmp-*").c_str(), &fd);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "no temporary file left";
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
}

TEST_F(InstallFsWin32, DeleteTreeBelowRemovesADirectoryWithItsContents) {
  ASSERT_EQ(Write({"addons", "olddir", "x"}, "x"), WriteResult::kOk);
  DeleteTreeBelow(m_inst, {"addons"});
  EXPECT_FALSE(DirectoryExists(m_inst + "/addons"));
}

}  // namespace
}  // namespace veltroy
