/*
 * Runs a table of command lines through the splitter, then launches a real shell script in a
 * sandbox directory, which writes the arguments it got to a file for comparison.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "install/launch.h"
#include "sandbox.h"

using namespace veltroy;
using veltroy::test::CSandbox;

TEST(Launch, SplitsTheCommandLine) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"/LoginType=0 /User=1234 /Pwd=", {"/LoginType=0", "/User=1234", "/Pwd="}},
      {"a  \t b", {"a", "b"}},
      {"\"two words\" x", {"two words", "x"}},
      {"\"\"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.want) << c.line;
}

TEST(Launch, MakesTheProgramExecutableAndPassesItsArguments) {
  CSandbox box;
  box.Write("Main.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
  ::chmod(box.Path("Main.exe").c_str(), 0644);
  int pid = LaunchDetached(box.Path("Main.exe"), "/LoginType=0 /User=1234 /Pwd=");
  ASSERT_GT(pid, 0);
  int status = 0;
  // The returned pid must be a direct child, or waitpid fails; waiting also ensures args.txt is
  // complete before it is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(box.Read("args.txt"), "/LoginType=0\n/User=1234\n/Pwd=\n");
  struct stat st {};
  ASSERT_EQ(::stat(box.Path("Main.exe").c_str(), &st), 0);
  // The file was set to 0644 above, so all three execute bits can only come from the launch.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
}

TEST(Launch, MissingProgramGivesMinusOne) {
  CSandbox box;
  EXPECT_EQ(LaunchDetached(box.Path("nope"), ""), -1);
}
