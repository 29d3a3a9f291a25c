// The staging store on disk: small files written by its writers after their
// Finish (a closing store waits for them), the first file that cannot be
// written answered by everything after it, the files of an earlier run found
// again, and the volume's free space asked again once a budget is used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "install/staging_store.h"
#include "msg/sha256.h"
#include "sandbox.h"

namespace veltroy {
namespace {

namespace fs = std::filesystem;
using test::CSandbox;

std::string Content(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

FileRecord Record(uint32_t nId, const std::string& content) {
  FileRecord rec;
  rec.productId = 5356;
  rec.fileId1 = nId;
  rec.dir = "$ROOT$\\data\\";
  rec.name = "f" + std::to_string(nId) + ".dat";
  rec.bHasSha256 = true;
  rec.sha256 = CSha256::Of(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  return rec;
}

// Creates, writes (in pieces) and finishes the staged file of rec; its name.
std::string Stage(CStagingStore& store, const FileRecord& rec, const std::string& content, bool bFinished = true) {
  std::string name;
  auto file = store.Create(rec, name, content.size());
  EXPECT_TRUE(file);
  if (!file) return name;
  for (size_t off = 0; off < content.size(); off += 7000) {
    const size_t n = std::min<size_t>(7000, content.size() - off);
    EXPECT_TRUE(file->Write(reinterpret_cast<const uint8_t*>(content.data()) + off, n));
  }
  EXPECT_EQ(file->Finish(), bFinished) << name;
  return name;
}

std::vector<std::string> AreaNames(const CSandbox& box) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(box.Path(CStagingArea::kDirName)))
    names.push_back(e.path().filename().string());
  return names;
}

TEST(StagingStore, SmallFilesAreWrittenAfterTheirFinishAndFoundByTheNextRun) {
  CSandbox box;
  // Empty, small, at the bound of the files written later, beyond it (written at once).
  const std::vector<size_t> sizes = {0, 1, 4000, CStagingStore::kDeferredMax, CStagingStore::kDeferredMax + 1};
  std::vector<FileRecord> recs;
  std::vector<std::string> contents, names;
  {
    CStagingStore store;
    ASSERT_TRUE(store.Open(box.Dir()));
    for (uint32_t i = 0; i < 300; ++i) {
      contents.push_back(Content(sizes[i % sizes.size()], i));
      recs.push_back(Record(i + 1, contents.back()));
      names.push_back(Stage(store, recs.back(), contents.back()));
    }
    EXPECT_FALSE(store.WriteFailed());
    // Closing keeps what is staged, once it is written.
    store.Close();
  }
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(box.Read(std::string(CStagingArea::kDirName) + "/" + names[i]), contents[i]) << names[i];
  EXPECT_EQ(AreaNames(box).size(), names.size());  // no ".part" left

  CStagingStore next;
  ASSERT_TRUE(next.Open(box.Dir()));
  for (size_t i = 0; i < recs.size(); i += 7) {
    std::string name;
    uint64_t nSize = 0;
    ASSERT_EQ(next.FindPresent(recs[i], name, nSize), IStagingStore::Presence::kStaged) << i;
    EXPECT_EQ(name, names[i]);
    EXPECT_EQ(nSize, contents[i].size());
  }
  std::string name;
  uint64_t nSize = 0;
  EXPECT_EQ(next.FindPresent(Record(999, "never staged"), name, nSize), IStagingStore::Presence::kNone);
  next.Remove();
  EXPECT_FALSE(box.Exists(CStagingArea::kDirName));
}

TEST(StagingStore, AFileThatCannotBeWrittenIsReportedAndNothingAfterItIsWritten) {
  CSandbox box;
  CStagingStore store;
  ASSERT_TRUE(store.Open(box.Dir()));
  const std::string first = Content(3000, 1), second = Content(3000, 2), third = Content(3000, 3);
  Stage(store, Record(1, first), first);
  // Directories where the second file's ".part" and its name go: it can be
  // neither made nor named (a file without a name is refused its link).
  ASSERT_EQ(::mkdir(box.Path(std::string(CStagingArea::kDirName) + "/p5356-2-0.part").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(box.Path(std::string(CStagingArea::kDirName) + "/p5356-2-0").c_str(), 0755), 0);
  Stage(store, Record(2, second), second);
  EXPECT_FALSE(store.WaitWritten());
  EXPECT_TRUE(store.WriteFailed());
  EXPECT_NE(store.FailureText().find("p5356-2-0"), std::string::npos) << store.FailureText();
  // Answered by the next file, which is not written.
  const std::string name = Stage(store, Record(3, third), third, false);
  EXPECT_FALSE(store.WaitWritten());
  store.Close();
  EXPECT_EQ(box.Read(std::string(CStagingArea::kDirName) + "/p5356-1-0"), first);
  EXPECT_FALSE(box.Exists(std::string(CStagingArea::kDirName) + "/" + name));
  EXPECT_FALSE(box.Exists(std::string(CStagingArea::kDirName) + "/" + name + ".part"));
}

// What the area holds under a plain name is whole: nothing stands under it
// while it is written, a writer dropped before its Finish leaves nothing
// behind, and a finished file replaces an earlier run's of that name.
TEST(StagingArea, AFileHasItsNameOnlyOnceWhole) {
  CSandbox box;
  CStagingArea area;
  ASSERT_TRUE(area.Open(box.Dir()));
  const std::string in = std::string(CStagingArea::kDirName) + "/";
  const std::string old = Content(500, 7), fresh = Content(300000, 8);
  {
    auto w = area.Create("kept");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(old.data(), old.size()));
    ASSERT_TRUE(w->Finish());
  }
  {
    auto dropped = area.Create("dropped");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write(fresh.data(), fresh.size()));
  }
  auto w = area.Create("kept");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(fresh.data(), fresh.size()));
  EXPECT_EQ(box.Read(in + "kept"), old);  // the earlier file until this one is whole
  ASSERT_TRUE(w->Finish());
  EXPECT_EQ(box.Read(in + "kept"), fresh);
  EXPECT_EQ(AreaNames(box), std::vector<std::string>{"kept"});
}

TEST(StagingStore, FreeSpaceIsAskedAgainOnceItsBudgetIsUsed) {
  CSandbox box;
  CStagingStore store;
  ASSERT_TRUE(store.Open(box.Dir()));
  uint64_t nFree = 100u << 20;
  int nAsked = 0;
  store.SetFreeBytesQuery([&](const std::string&, uint64_t& n) {
    ++nAsked;
    n = nFree;
    return true;
  });
  std::string strBox;
  ASSERT_TRUE(store.HasRoom(50u << 20, strBox));
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(store.HasRoom(4096, strBox)) << i;
  EXPECT_LE(nAsked, 3);  // 8 MiB in small files: within one budget
  // The volume fills behind the install's back: found within one budget.
  nFree = 8u << 20;
  int nCalls = 0;
  while (store.HasRoom(1u << 20, strBox) && nCalls < 100) ++nCalls;
  EXPECT_LE(nCalls, static_cast<int>(CStagingStore::kRecheckBytes >> 20));
  EXPECT_NE(strBox.find("磁盘空间不足"), std::string::npos) << strBox;
  // What does not fit the last answer asks again at once.
  nFree = 20u << 20;
  ASSERT_TRUE(store.HasRoom(1u << 20, strBox));
  nFree = 100u << 20;
  EXPECT_TRUE(store.HasRoom(15u << 20, strBox));
  nFree = 10u << 20;
  EXPECT_FALSE(store.HasRoom(5u << 20, strBox));
}

}  // namespace
}  // namespace veltroy
