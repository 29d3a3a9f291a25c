#include <gtest/gtest.h>

#include "install/record_path.h"

using namespace veltroy;

namespace {
const std::string kDir = "/home/u/Apps/X/";
}

TEST(RecordPath, ExpandsTheRootMarkerInAnyCaseAndKeepsTheCaseSent) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;  // joined segments; nullptr: refused
  } cases[] = {
      {"$root$\\bin\\", "a.dll", "bin/a.dll"},
      {"$ROOT$\\", "Tremark.exe", "Tremark.exe"},
      {"$ROOT$\\\\sub\\\\Deep\\", "f.txt", "sub/Deep/f.txt"},  // doubled separators collapse
      {"$ROOT$\\.\\x\\", "f", "x/f"},
      {"$Root$\\Plugins\\", "F.TXT", "Plugins/F.TXT"},
      {"$ROOT$\\", "sub\\f.txt", "sub/f.txt"},  // a name may carry a sub-directory
      {"$ROOT$\\..\\", "evil", nullptr},
      {"$ROOT$\\a\\..\\..\\", "evil", nullptr},
      {"$ROOT$\\", "..\\evil", nullptr},
      {"$ROOT$\\", "..", nullptr},
      {"$ROOT$\\", "", nullptr},
      {"$ROOT$\\", "dir\\", nullptr},
      {"C:\\Windows\\", "evil.dll", nullptr},  // no marker: points elsewhere
      {"bin\\", "a.dll", nullptr},             // no marker: relative to anywhere
      {"/etc/", "passwd", nullptr},
      {"x$ROOT$\\", "f", nullptr},  // marker not at the start
      {"$ROOT$", "f", nullptr},     // marker without its separator
      {"\xff\xff", "f", nullptr},   // not GBK
  };
  for (const auto& c : cases) {
    auto rel = ResolveRecordPath(c.dir, c.name, kDir);
    if (c.want == nullptr) {
      EXPECT_FALSE(rel) << c.dir << " + " << c.name;
    } else {
      ASSERT_TRUE(rel) << c.dir << " + " << c.name;
      EXPECT_EQ(JoinRelPath(*rel), c.want) << c.dir << " + " << c.name;
    }
  }
}

TEST(RecordPath, InstallDirCaseIsKeptAndItsBackslashesAreNotTouched) {
  auto text = ExpandRootText("$root$\\bin\\", "/home/u/Mixed\\Case/");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "/home/u/Mixed\\Case/bin/");
}

TEST(RecordPath, GbkIsConvertedBeforeSeparatorsAndCase) {
  // 0x81 0x5C is one GBK character whose trail byte is '\'; 0xB2 0x61 ends in 'a'.
  auto rel = ResolveRecordPath("$ROOT$\\\x81\x5c\\", "\xb2\x61.txt", kDir);
  ASSERT_TRUE(rel);
  ASSERT_EQ(rel->size(), 2u);
  EXPECT_EQ((*rel)[0], "\xe4\xb9\x97");  // 乗 in UTF-8
  EXPECT_EQ((*rel)[1].substr((*rel)[1].size() - 4), ".txt");
}

TEST(RecordPath, ManagedDirectories) {
  struct Case {
    const char* dir;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"$ROOT$\\", ""},
      {"$root$\\Plugins\\", "Plugins"},
      {"$ROOT$\\..\\", nullptr},
      {"D:\\Other\\", nullptr},
  };
  for (const auto& c : cases) {
    auto rel = ResolveManagedDir(c.dir, kDir);
    if (c.want == nullptr) {
      EXPECT_FALSE(rel) << c.dir;
    } else {
      ASSERT_TRUE(rel) << c.dir;
      EXPECT_EQ(JoinRelPath(*rel), c.want) << c.dir;
    }
  }
}
