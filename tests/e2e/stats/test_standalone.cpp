// The standalone veltroy-stats program: announces its port, serves, ends cleanly on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "support_stats.h"

namespace veltroy::stats::test {
namespace {

// Runs the built program as a child process and judges it from outside, by its first output line,
// its HTTP answers and its exit status. The program is looked up under VELTROY_BUILD_DIR, or under
// the current directory when that is not set.
std::string Program() {
  const char* pszBuild = std::getenv("VELTROY_BUILD_DIR");
  return std::string(pszBuild ? pszBuild : ".") + "/bin/veltroy-stats";
}

TEST(StandaloneProgram, ServesUntilSignalledAndExitsZero) {
  for (int nSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(nSignal);
    TempDir dir;
    ChildProcess child({Program(), "--listen", "127.0.0.1:0", "--db", (dir.Path() / "r.db").string()});
    std::string strLine;
    // With port 0 requested, the real port is known only from this line, so it has to be read
    // before any request is sent.
    ASSERT_TRUE(child.ReadLine(strLine, std::chrono::seconds(30)));
    const std::string kPrefix = "listening on 127.0.0.1:";
    ASSERT_EQ(strLine.rfind(kPrefix, 0), 0u) << strLine;
    std::string strBase = "http://127.0.0.1:" + strLine.substr(kPrefix.size());
    ASSERT_NE(strLine.substr(kPrefix.size()), "0");

    EXPECT_EQ(CurlGet(strBase + "/dispatcher/?action=install&gid=13&pid=5356&exename=setup.exe&step=1&channelid=48"
                                "&ts=123456")
                  .nStatus,
              200);
    // The one report had step 1, so only the second of the six counters, for steps 0 to 5, is 1.
    EXPECT_NE(CurlGet(strBase + "/stats.json").strBody.find(R"("steps":[0,1,0,0,0,0])"), std::string::npos);

    child.Signal(nSignal);
    int nStatus = child.Wait(std::chrono::seconds(30));
    // A process killed by the signal's default action would fail here, so this shows that the
    // program handled the signal and exited by itself.
    ASSERT_TRUE(WIFEXITED(nStatus)) << nStatus;
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
  }
}

TEST(StandaloneProgram, FailsClearlyOnBadArguments) {
  TempDir dir;
  std::string strOut;
  // The first command line lacks --listen, the second gives it a value that is no address with a
  // port.
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{Program(), "--db", (dir.Path() / "r.db").string()},
           std::vector<std::string>{Program(), "--listen", "nowhere", "--db", (dir.Path() / "r.db").string()},
       }) {
    int nStatus = RunProgram(args, strOut);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_NE(WEXITSTATUS(nStatus), 0) << args[1];
    EXPECT_EQ(strOut.find("listening"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltroy::stats::test
