// Planning an uninstall in a real directory: only files of both lists, and
// a refusal (nothing touched) without a file list, with a damaged one, or
// without the path list.
#include <gtest/gtest.h>

#include <filesystem>

#include "install/filelist.h"
#include "install/uninstall.h"
#include "platform/ui_texts.h"
#include "support/temp_home.h"

namespace veltroy {
namespace {

using test::TempHome;

std::string FileList(const std::vector<std::string>& names) {
  std::vector<FileListEntry> entries;
  for (const auto& n : names) entries.push_back(FileListEntry{n, {}, 0});
  const std::vector<uint8_t> enc = BuildFileListEncoded(entries);
  return std::string(enc.begin(), enc.end());
}

TEST(UninstallPlan, OnlyFilesOfBothListsAndRefusals) {
  SetUiLanguage(UiLanguage::kEnglish);
  TempHome home;
  const std::string dir = home.Under("inst/");
  std::string why;
  EXPECT_FALSE(PlanUninstall(dir, why));
  EXPECT_NE(why.find("filelist.dat"), std::string::npos) << why;

  ASSERT_TRUE(TempHome::WriteFile(dir + "Plugins/filelist.dat", FileList({"a.txt", "Core.dll"})));
  EXPECT_FALSE(PlanUninstall(dir, why));  // no path list: an older install
  EXPECT_NE(why.find("older installer"), std::string::npos) << why;

  ASSERT_TRUE(TempHome::WriteFile(dir + "Plugins/uninstall.lst",
                                  BuildUninstallList({{"a.txt"}, {"bin", "core.dll"}, {"saves", "slot.sav"}})));
  std::optional<UninstallPlan> plan = PlanUninstall(dir, why);
  ASSERT_TRUE(plan) << why;
  // slot.sav is in no file list: not ours. Names compare case-blind.
  EXPECT_EQ(plan->files, (std::vector<RelPath>{{"a.txt"}, {"bin", "core.dll"}}));

  std::string damaged = FileList({"a.txt"});
  damaged[100] ^= 1;
  ASSERT_TRUE(TempHome::WriteFile(dir + "Plugins/filelist.dat", damaged));
  EXPECT_FALSE(PlanUninstall(dir, why));
  EXPECT_NE(why.find("damaged"), std::string::npos) << why;
}

}  // namespace
}  // namespace veltroy
