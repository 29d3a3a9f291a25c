// The staged commit and the clean-up over Windows' directory operations:
// files replace their targets together, a killed commit is undone at the
// next run, a name Windows reads otherwise refuses the release, stale files
// go case-blind, and the install directory's lock is held by one installer
// at a time.
#include <gtest/gtest.h>
#include <windows.h>

#include <set>
#include <string>

#include "install/cleanup.h"
#include "install/staged_commit.h"
#include "platform/file_system.h"
#include "platform/install_fs.h"
#include "platform/install_lock.h"
#include "platform/staging.h"
#include "platform/tick.h"
#include "platform/win32_text.h"

namespace veltroy {
namespace {

class StagedCommitWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
    m_root =
        NarrowPath(base) + "veltroy-sc-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(TickCount());
    m_inst = m_root + "/inst";
    ASSERT_TRUE(CreateDirectoryChain(m_inst));
    ASSERT_EQ(Write({"Bin", "app.exe"}, "old app"), WriteResult::kOk);
    ASSERT_EQ(Write({"readme.txt"}, "old readme"), WriteResult::kOk);
    ASSERT_TRUE(m_area.Open(m_inst));
  }
  void TearDown() override {
    m_area.Remove();
    DeleteTreeBelow(m_root, {"inst"});
    RemoveDirectoryW(WidenPath(m_root).c_str());
  }
  WriteResult Write(const RelPath& path, const std::string& text) {
    return WriteFileBelow(m_inst, path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void Stage(const std::string& name, const std::string& text) {
    auto w = m_area.Create(name);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(text.data(), text.size()));
    ASSERT_TRUE(w->Finish());
  }
  std::string Read(const std::string& rel) {
    std::string out;
    return ReadFileNoFollow(m_inst + "/" + rel, out, 1 << 20) == ReadResult::kOk ? out : "<none>";
  }
  std::string m_root, m_inst;
  CStagingArea m_area;
};

TEST_F(StagedCommitWin32, FilesReplaceTheirTargetsTogetherCaseBlind) {
  Stage("s1", "new app");
  Stage("s2", "new data");
  const StagedCommit c =
      CommitStagedFiles(m_inst, m_area.Handle(), {{{"BIN", "APP.EXE"}, "s1"}, {{"data", "l1.dat"}, "s2"}});
  ASSERT_TRUE(c.bOk) << c.nError;
  EXPECT_EQ(Read("Bin/app.exe"), "new app");
  EXPECT_EQ(Read("data/l1.dat"), "new data");
  EXPECT_EQ(Read("readme.txt"), "old readme");
  EXPECT_TRUE(m_area.Names().empty());
}

TEST_F(StagedCommitWin32, AFailureOrAKillUndoesEverything) {
  Stage("s1", "new app");
  const StagedCommit c =
      CommitStagedFiles(m_inst, m_area.Handle(), {{{"Bin", "app.exe"}, "s1"}, {{"readme.txt"}, "missing"}});
  EXPECT_FALSE(c.bOk);
  EXPECT_EQ(c.nFailed, 1u);
  EXPECT_EQ(Read("Bin/app.exe"), "old app");
  // A kill after the first entry of a commit: undone at the next open.
  const std::wstring area = WidenPath(m_inst + "/" + CStagingArea::kDirName + "/");
  const std::wstring app = WidenPath(m_inst + "/Bin/app.exe");
  const std::string journal = "s1\told-0\tBin/app.exe\n";
  ASSERT_TRUE(WriteFileAtomically(m_inst + "/" + CStagingArea::kDirName + "/journal", journal.data(), journal.size()));
  ASSERT_TRUE(CreateHardLinkW((area + L"old-0").c_str(), app.c_str(), nullptr));
  ASSERT_TRUE(MoveFileExW((area + L"s1").c_str(), app.c_str(), MOVEFILE_REPLACE_EXISTING));
  ASSERT_EQ(Read("Bin/app.exe"), "new app");
  RecoverStagedCommit(m_inst, m_area.Handle());
  EXPECT_EQ(Read("Bin/app.exe"), "old app");
  EXPECT_EQ(m_area.Names(), std::vector<std::string>{"s1"});
}

TEST_F(StagedCommitWin32, ANameWindowsReadsOtherwiseRefusesTheRelease) {
  Stage("s1", "new app");
  Stage("s2", "x");
  const StagedCommit c =
      CommitStagedFiles(m_inst, m_area.Handle(), {{{"Bin", "app.exe"}, "s1"}, {{"sub", "CON", "x.txt"}, "s2"}});
  EXPECT_FALSE(c.bOk);
  ASSERT_TRUE(c.refusal);
  EXPECT_EQ(c.refusal->nEntry, 1u);
  EXPECT_EQ(c.refusal->reason, RefusalReason::kBadName);
  EXPECT_EQ(Read("Bin/app.exe"), "old app");
}

TEST_F(StagedCommitWin32, PruneKeepsTheKeptAndRemovesTheRestCaseBlind) {
  ASSERT_EQ(Write({"addons", "keep.addon"}, "k"), WriteResult::kOk);
  ASSERT_EQ(Write({"addons", "old.addon"}, "o"), WriteResult::kOk);
  ASSERT_EQ(Write({"addons", "olddir", "x"}, "x"), WriteResult::kOk);
  SetFileAttributesW(WidenPath(m_inst + "/addons/old.addon").c_str(), FILE_ATTRIBUTE_READONLY);
  PruneManagedDir(m_inst, {"Addons"}, std::set<std::string>{"addons/keep.addon"});
  EXPECT_EQ(Read("addons/keep.addon"), "k");
  EXPECT_EQ(Read("addons/old.addon"), "<none>");  // read-only, gone all the same
  EXPECT_FALSE(DirectoryExists(m_inst + "/addons/olddir"));
}

TEST_F(StagedCommitWin32, OneInstallerAtATime) {
  CInstallLock first, second;
  ASSERT_EQ(first.Acquire(m_inst), CInstallLock::Result::kLocked);
  EXPECT_EQ(second.Acquire(m_inst), CInstallLock::Result::kBusy);
  first.Release();
  EXPECT_EQ(second.Acquire(m_inst), CInstallLock::Result::kLocked);
}

}  // namespace
}  // namespace veltroy
