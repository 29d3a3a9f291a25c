// The programs holding a file, from the Restart Manager: this test program
// while it holds the file open, nobody once it has closed it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/file_users.h"
#include "platform/tick.h"
#include "platform/win32_text.h"

namespace veltroy {
namespace {

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(FileUsers, TheProgramThatHoldsTheFile) {
  wchar_t base[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
  const std::string path = NarrowPath(base) + "veltroy-held-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(TickCount()) + ".dat";
  HANDLE h = CreateFileW(WidenPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::vector<std::string> held = ProgramsUsingFile(path);
  CloseHandle(h);
  const std::vector<std::string> free = ProgramsUsingFile(path);
  DeleteFileW(WidenPath(path).c_str());
  EXPECT_TRUE(free.empty());
  // Wine's Restart Manager knows no processes: only Windows names us.
  if (UnderWine()) GTEST_SKIP() << "held by: " << held.size() << " programs under wine";
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].empty());
}

}  // namespace
}  // namespace veltroy
