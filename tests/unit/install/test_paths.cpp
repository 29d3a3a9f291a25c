#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "install/paths.h"
#include "support/temp_home.h"

namespace veltroy {
namespace {

TEST(PathText, DirectoryAndFileName) {
  struct Case {
    const char* pszPath;
    const char* pszDir;
    const char* pszNameExt;
    const char* pszNameNoExt;
  };
  const Case cases[] = {
      {"/opt/Games/Tremark.exe", "/opt/Games/", "Tremark.exe", "Tremark"},
      {"/opt/a.b/file", "/opt/a.b/", "file", ""},  // the last dot lies before the last separator
      {"file.exe", "", "", ""},                    // no separator at all
      {"/opt/Games/", "/opt/Games/", "", ""},
      {"/x/archive.tar.gz", "/x/", "archive.tar.gz", "archive.tar"},
      {"/x/.hidden", "/x/", ".hidden", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszPath);
    EXPECT_EQ(DirectoryOf(c.pszPath), c.pszDir);
    EXPECT_EQ(FileNameOf(c.pszPath, true), c.pszNameExt);
    EXPECT_EQ(FileNameOf(c.pszPath, false), c.pszNameNoExt);
  }
}

TEST(PathText, CollapseDoubledSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"//server/share//dir", "//server/share/dir"},  // network path keeps its leading pair
      {"//", "/"},                                    // exactly two: not a network path
      {"/a///b////c", "/a/b/c"},
      {"/a/b/", "/a/b/"},
      {"a//", "a/"},
      {"///x", "///x"},  // the pair stays, the rest ("/x") has nothing to collapse
      {"////x", "///x"},
      {"", ""},
  };
  for (const auto& [pszIn, pszOut] : cases) {
    std::string strPath = pszIn;
    CollapseBackslashes(strPath);
    EXPECT_EQ(strPath, pszOut) << pszIn;
  }
}

class PathFs : public ::testing::Test {
 protected:
  test::TempHome home;
  std::string Root() const { return home.Under("fs"); }
};

TEST_F(PathFs, ExistenceTests) {
  ASSERT_TRUE(test::TempHome::WriteFile(Root() + "/Apps/X/file.txt", "x"));
  EXPECT_TRUE(DirectoryExists(Root() + "/Apps/X"));
  EXPECT_TRUE(DirectoryExists(Root() + "/Apps/X/"));  // one trailing separator is ignored
  EXPECT_FALSE(DirectoryExists(Root() + "/Apps/X/file.txt"));
  EXPECT_FALSE(DirectoryExists(Root() + "/Apps/Y"));
  EXPECT_FALSE(DirectoryExists(""));
  EXPECT_FALSE(DirectoryExists("/"));  // the root without its separator is empty
  EXPECT_TRUE(FileExists(Root() + "/Apps/X/file.txt"));
  EXPECT_FALSE(FileExists(Root() + "/Apps/X"));
  EXPECT_FALSE(FileExists(Root() + "/Apps/X/missing"));
  EXPECT_FALSE(FileExists(""));
}

TEST_F(PathFs, CreateChainMakesEveryMissingLevel) {
  ASSERT_TRUE(test::TempHome::WriteFile(Root() + "/keep", ""));
  std::string strDir = Root() + "/A/B/C";
  EXPECT_TRUE(CreateDirectoryChain(strDir));
  EXPECT_TRUE(DirectoryExists(Root() + "/A"));
  EXPECT_TRUE(DirectoryExists(Root() + "/A/B"));
  EXPECT_TRUE(DirectoryExists(strDir));
  EXPECT_TRUE(CreateDirectoryChain(strDir + "/"));  // exists already
  EXPECT_TRUE(EnsureDirectory(Root() + "/A/D/"));
  EXPECT_TRUE(DirectoryExists(Root() + "/A/D"));
}

TEST_F(PathFs, CreateChainFailures) {
  // Below a regular file nothing can be created.
  ASSERT_TRUE(test::TempHome::WriteFile(Root() + "/plain", "x"));
  EXPECT_FALSE(CreateDirectoryChain(Root() + "/plain/sub"));
  EXPECT_FALSE(EnsureDirectory(Root() + "/plain/sub/"));

  // A relative chain never creates its first part: A/B with A missing fails.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(Root());
  EXPECT_FALSE(CreateDirectoryChain("A/B"));
  EXPECT_FALSE(DirectoryExists("A"));
  std::filesystem::create_directory("A");
  EXPECT_TRUE(CreateDirectoryChain("A/B"));
  std::filesystem::current_path(old);
}

TEST_F(PathFs, DirectoryEntriesCountHiddenFiles) {
  std::filesystem::create_directories(Root() + "/empty");
  EXPECT_FALSE(DirectoryHasEntries(Root() + "/empty"));
  ASSERT_TRUE(test::TempHome::WriteFile(Root() + "/hidden/.only", ""));
  EXPECT_TRUE(DirectoryHasEntries(Root() + "/hidden/"));
  EXPECT_FALSE(DirectoryHasEntries(Root() + "/missing"));
}

}  // namespace
}  // namespace veltroy
