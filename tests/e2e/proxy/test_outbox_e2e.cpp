// Step reports that meet a dispatcher that is away: kept in the outbox of the
// user's state directory, delivered by the next run, and counted once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "install_e2e_support.h"
#include "support/temp_home.h"

namespace veltroy::e2e {
namespace {

std::string Installer() { return BuildDir() + "/bin/veltroy-setup-e2e-outbox"; }

class OutboxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LC_ALL", "C.UTF-8", 1);
    m_release = m_home.Under("release");
    WriteFile(m_release + "/Tremark.exe", "#!/bin/sh\nexit 0\n");
    WriteFile(m_release + "/readme.txt", "read me\n");
  }

  void StartServer() {
    ASSERT_TRUE(m_server.Start(ServerArgs(kInstallPort, m_release, m_home.Under("stats.db"), {}),
                               {"listening on", "statistics dispatcher"}, 20000))
        << m_server.Output();
  }

  RunResult Install() {
    return RunProcess({Installer(), "--silent", "--dir", m_home.Under("inst"), "--log", m_home.Under("run.log")},
                      90000);
  }

  std::string Outbox() const {
    return ReadFile(m_home.Under(".local/state/veltroy/report-outbox-5356.txt")).value_or("");
  }

  test::TempHome m_home;
  std::string m_release;
  CChild m_server;
};

TEST_F(OutboxE2E, ReportsTheStoppedDispatcherMissedAreDeliveredByTheNextRunAndCountedOnce) {
  // The server, and the dispatcher inside it, are down: the install fails
  // with 10061, and none of its reports can be delivered.
  RunResult failed = Install();
  ASSERT_EQ(failed.nExit, 255) << failed.strStdout << failed.strStderr;
  const std::string kept = Outbox();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 4) << kept;  // the header, steps 0 and 1, the failure
  EXPECT_NE(kept.find("&step=6&"), std::string::npos) << kept;
  EXPECT_NE(kept.find("&error=10061&kind=network&rid="), std::string::npos) << kept;

  // Back: the next run sends them first, then its own.
  StartServer();
  RunResult ok = Install();
  ASSERT_EQ(ok.nExit, 0) << ok.strStdout << ok.strStderr;
  EXPECT_EQ(Outbox(), "veltroy-report-outbox 1\n");
  // And a third run has nothing left to send.
  ASSERT_EQ(Install().nExit, 0);
  m_server.Stop();
  EXPECT_EQ(RecordedSteps(m_home.Under("stats.db")), (std::vector<int>{0, 1, 6, 0, 1, 2, 0, 1, 2}));
  EXPECT_NE(ReadFile(m_home.Under("run.log")).value_or("").find("sending 3 earlier reports again"), std::string::npos);
}

}  // namespace
}  // namespace veltroy::e2e
