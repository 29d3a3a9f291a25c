#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "install/ini_file.h"
#include "platform/file_system.h"
#include "platform/install_fs.h"
#include "sandbox.h"

using namespace veltroy;
using veltroy::test::CSandbox;

namespace {
WriteResult Put(const CSandbox& box, const std::string& sub, const RelPath& rel, const std::string& text) {
  return WriteFileBelow(box.Path(sub) + "/", rel, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
}  // namespace

TEST(InstallFs, WritesThroughTemporaryNamesAndCreatesDirectories) {
  CSandbox box;
  box.Write("inst/old.txt", "old");
  EXPECT_EQ(Put(box, "inst", {"A", "B", "f.txt"}, "hello"), WriteResult::kOk);
  EXPECT_EQ(box.Read("inst/A/B/f.txt"), "hello");
  EXPECT_EQ(Put(box, "inst", {"old.txt"}, ""), WriteResult::kOk);
  EXPECT_EQ(box.Read("inst/old.txt"), "");
  // No temporary file is left behind.
  int count = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(box.Path("inst"))) count += e.is_regular_file();
  EXPECT_EQ(count, 2);
}

TEST(InstallFs, ReplacedExecutableStaysExecutable) {
  CSandbox box;
  box.Write("inst/run.sh", "#!/bin/sh\n");
  ::chmod(box.Path("inst/run.sh").c_str(), 0755);
  EXPECT_EQ(Put(box, "inst", {"run.sh"}, "#!/bin/sh\necho\n"), WriteResult::kOk);
  struct stat st {};
  ASSERT_EQ(::stat(box.Path("inst/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(InstallFs, SymbolicLinkOnTheWayIsRefusedAndNothingIsWrittenOutside) {
  CSandbox box;
  std::filesystem::create_directories(box.Path("inst"));
  std::filesystem::create_directories(box.Path("outside"));
  std::filesystem::create_directory_symlink(box.Path("outside"), box.Path("inst/link"));
  EXPECT_EQ(Put(box, "inst", {"link", "f.txt"}, "x"), WriteResult::kRefused);
  EXPECT_FALSE(box.Exists("outside/f.txt"));
  // A file where a directory is expected is refused too.
  box.Write("inst/plain", "p");
  EXPECT_EQ(Put(box, "inst", {"plain", "f.txt"}, "x"), WriteResult::kRefused);
}

TEST(InstallFs, SymbolicLinkAsTargetIsReplacedNotFollowed) {
  CSandbox box;
  box.Write("outside/secret", "keep");
  std::filesystem::create_directories(box.Path("inst"));
  std::filesystem::create_symlink(box.Path("outside/secret"), box.Path("inst/f.txt"));
  EXPECT_EQ(Put(box, "inst", {"f.txt"}, "new"), WriteResult::kOk);
  EXPECT_EQ(box.Read("outside/secret"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(box.Path("inst/f.txt")));
  EXPECT_EQ(box.Read("inst/f.txt"), "new");
}

TEST(InstallFs, DirectoryInTheWayOfAFileFails) {
  CSandbox box;
  std::filesystem::create_directories(box.Path("inst/f.txt"));
  EXPECT_EQ(Put(box, "inst", {"f.txt"}, "x"), WriteResult::kFailed);
}

TEST(Prune, KeepsListedFilesAtAnyDepthAndRemovesTheRest) {
  CSandbox box;
  for (const char* f : {"inst/keep.txt", "inst/stale.txt", "inst/Sub/Deep/kept.dat", "inst/Sub/Deep/stale.dat",
                        "inst/Sub/stale2", "inst/Gone/a/b/c.txt", "inst/CASE.TXT", "outside/victim"})
    box.Write(f, "x");
  std::filesystem::create_directory_symlink(box.Path("outside"), box.Path("inst/dirlink"));
  std::filesystem::create_symlink(box.Path("outside/victim"), box.Path("inst/filelink"));
  std::set<std::string> kept = {"keep.txt", "sub/deep/kept.dat", "case.txt"};
  PruneManagedDir(box.Dir() + "inst/", {}, kept);
  for (const char* f : {"inst/keep.txt", "inst/Sub/Deep/kept.dat", "inst/CASE.TXT", "outside/victim"})
    EXPECT_TRUE(box.Exists(f)) << f;
  for (const char* f :
       {"inst/stale.txt", "inst/Sub/Deep/stale.dat", "inst/Sub/stale2", "inst/Gone", "inst/dirlink", "inst/filelink"})
    EXPECT_FALSE(box.Exists(f)) << f;
}

TEST(Prune, ManagedSubDirectoryIsFoundCaseBlindAndOthersAreLeftAlone) {
  CSandbox box;
  for (const char* f : {"inst/Plugins/old.dll", "inst/Plugins/new.dll", "inst/other.txt"}) box.Write(f, "x");
  PruneManagedDir(box.Dir() + "inst/", {"PLUGINS"}, {"plugins/new.dll"});
  EXPECT_FALSE(box.Exists("inst/Plugins/old.dll"));
  EXPECT_TRUE(box.Exists("inst/Plugins/new.dll"));
  EXPECT_TRUE(box.Exists("inst/other.txt"));
  // A managed directory that is a link is not followed.
  box.Write("outside/x", "x");
  std::filesystem::create_directory_symlink(box.Path("outside"), box.Path("inst/Linked"));
  PruneManagedDir(box.Dir() + "inst/", {"LINKED"}, {});
  EXPECT_TRUE(box.Exists("outside/x"));
}

TEST(DirectoryState, EmptyMissingAndEntries) {
  CSandbox box;
  EXPECT_TRUE(DirectoryIsEmpty(box.Path("missing")));
  std::filesystem::create_directories(box.Path("empty"));
  EXPECT_TRUE(DirectoryIsEmpty(box.Path("empty")));
  box.Write("full/.hidden", "");
  EXPECT_FALSE(DirectoryIsEmpty(box.Path("full")));
  EXPECT_TRUE(EntryExists(box.Path("full/.hidden")));
  EXPECT_FALSE(EntryExists(box.Path("full")));
}

TEST(IniFile, SetsOneKeyAndKeepsEverythingElse) {
  CSandbox box;
  const std::string ini = box.Path("setupinfo.ini");
  EXPECT_TRUE(WriteIniValue(ini, "setup", "ChannelId", "48"));
  EXPECT_EQ(ReadIniValue(ini, "setup", "ChannelId"), "48");
  box.Write("setupinfo.ini", "[other]\nkey=value\n\n[setup]\nChannelId=7\nLang=zh\n");
  EXPECT_TRUE(WriteIniValue(ini, "setup", "ChannelId", "48"));
  EXPECT_EQ(ReadIniValue(ini, "setup", "ChannelId"), "48");
  EXPECT_EQ(ReadIniValue(ini, "setup", "Lang"), "zh");
  EXPECT_EQ(ReadIniValue(ini, "other", "key"), "value");
  EXPECT_EQ(ReadIniValue(ini, "setup", "Missing", "d"), "d");
}
