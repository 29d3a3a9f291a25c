// Installs through real proxies. The server and the proxy live in a network
// namespace of the test's own: the installer (on the machine) reaches the
// proxy only through the relay, and the server not at all, so each pass
// goes through the tunnel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "install_e2e_support.h"
#include "netns_relay.h"
#include "support/temp_home.h"

namespace veltroy::e2e {
namespace {

constexpr uint16_t kInnerProxyPort = 3128;  // inside the namespace: always free

std::string Installer() { return BuildDir() + "/bin/veltroy-setup-e2e"; }

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LC_ALL", "C.UTF-8", 1);
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    m_release = m_home.Under("release");
    m_inst = m_home.Under("inst");
    WriteFile(m_release + "/Tremark.exe", "#!/bin/sh\nexit 0\n");
    WriteFile(m_release + "/readme.txt", "read me\n");
    std::string noise(300000, '\0');
    uint32_t x = 777;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    WriteFile(m_release + "/bin/core.dll", noise);
  }

  // The namespace with the server in it; false (test skipped) without one.
  bool StartInside() {
    if (!m_netns.Start(kInnerProxyPort)) return false;
    const bool bUp =
        m_server.Start(m_netns.InsideArgs(ServerArgs(kInstallPort, m_release, m_home.Under("stats.db"), {})),
                       {"listening on", "statistics dispatcher"}, 20000);
    EXPECT_TRUE(bUp) << m_server.Output();
    return bUp;
  }

  void StartTinyproxy(const std::string& strAuth) {
    const std::string conf = m_home.Under("tinyproxy.conf");
    WriteFile(conf, "Port " + std::to_string(kInnerProxyPort) +
                        "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nConnectPort " + std::to_string(kInstallPort) +
                        "\nLogLevel Info\n" + (strAuth.empty() ? "" : "BasicAuth " + strAuth + "\n"));
    ASSERT_TRUE(m_proxy.Start(m_netns.InsideArgs({"/usr/bin/tinyproxy", "-d", "-c", conf}), {"listening on"}, 20000))
        << m_proxy.Output();
  }

  void StartDante() {
    const std::string conf = m_home.Under("danted.conf");
    WriteFile(conf, "logoutput: stdout\ninternal: 127.0.0.1 port = " + std::to_string(kInnerProxyPort) +
                        "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                        "user.privileged: root\nuser.unprivileged: nobody\n"
                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
    ASSERT_TRUE(
        m_proxy.Start(m_netns.InsideArgs({"/usr/sbin/danted", "-f", conf, "-N", "1", "-p", m_home.Under("danted.pid")}),
                      {"running"}, 20000))
        << m_proxy.Output();
  }

  std::string Relay() const { return "127.0.0.1:" + std::to_string(m_netns.Port()); }

  RunResult Install(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {Installer(), "--silent", "--dir", m_inst, "--log", m_home.Under("run.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, 120000);
  }

  void ExpectInstalled(const RunResult& r) {
    ASSERT_EQ(r.nExit, 0) << r.strStderr << r.strStdout;
    for (const char* f : {"/Tremark.exe", "/readme.txt", "/bin/core.dll"})
      EXPECT_EQ(ReadFile(m_inst + f), ReadFile(m_release + f)) << f;
  }

  test::TempHome m_home;
  std::string m_release, m_inst;
  CNetnsRelay m_netns;
  CChild m_server, m_proxy;
};

#define START_INSIDE_OR_SKIP()                                   \
  do {                                                           \
    if (!StartInside()) {                                        \
      if (!m_netns.Why().empty()) GTEST_SKIP() << m_netns.Why(); \
      return;                                                    \
    }                                                            \
  } while (0)

TEST_F(ProxyE2E, InstallsThroughHttpConnectWithAndWithoutBasicAuth) {
  START_INSIDE_OR_SKIP();
  // Without a proxy the server cannot be reached at all.
  RunResult direct = Install({"--proxy", "none"});
  EXPECT_NE(direct.nExit, 0) << direct.strStdout;

  StartTinyproxy("ann s3cr3t");
  ExpectInstalled(Install({"--proxy", "http://ann:s3cr3t@" + Relay()}));
  const std::string log = ReadFile(m_home.Under("run.log")).value_or("");
  EXPECT_NE(log.find("opened the tunnel to 127.0.0.1:" + std::to_string(kInstallPort)), std::string::npos) << log;
  EXPECT_NE(log.find("http://ann:***@"), std::string::npos) << log;  // the command line, redacted
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;

  // The same through the environment's variable, without authentication.
  m_proxy.Stop();
  StartTinyproxy("");
  ::setenv("https_proxy", ("http://" + Relay()).c_str(), 1);
  RunResult env = Install({});
  ::unsetenv("https_proxy");
  ExpectInstalled(env);
  // The step reports took the same way: only the proxy reaches the
  // dispatcher (the direct run's reports were lost).
  m_server.Stop();
  EXPECT_EQ(RecordedSteps(m_home.Under("stats.db")), (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST_F(ProxyE2E, AWrongProxyPasswordEndsWithABoxNamingTheProxy) {
  START_INSIDE_OR_SKIP();
  StartTinyproxy("ann s3cr3t");
  RunResult r = Install({"--proxy", "http://ann:wrong@" + Relay()});
  EXPECT_EQ(r.nExit, 255);
  const std::string all = r.strStdout + r.strStderr;
  EXPECT_NE(all.find("The proxy http://ann@" + Relay() + " refused the connection"), std::string::npos) << all;
  EXPECT_NE(all.find("refused the user and password"), std::string::npos) << all;
  EXPECT_NE(all.find("(4420)"), std::string::npos) << all;
  EXPECT_EQ(all.find("网络错误"), std::string::npos) << all;  // not a bare network error
  EXPECT_EQ(all.find("wrong"), std::string::npos) << all;
  EXPECT_EQ(ReadFile(m_home.Under("run.log")).value_or("").find("wrong"), std::string::npos);
}

TEST_F(ProxyE2E, InstallsThroughSocks5BothWaysOfResolving) {
  START_INSIDE_OR_SKIP();
  StartDante();
  ExpectInstalled(Install({"--proxy", "socks5h://" + Relay()}));
  ExpectInstalled(Install({"--proxy", "socks5://" + Relay()}));
  const std::string log = ReadFile(m_home.Under("run.log")).value_or("");
  EXPECT_NE(log.find("the proxy socks5://" + Relay() + " opened the tunnel"), std::string::npos) << log;
  m_server.Stop();
  EXPECT_EQ(RecordedSteps(m_home.Under("stats.db")), (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST_F(ProxyE2E, NoProxyGoesDirect) {
  // A server on the machine, a proxy address where nothing listens.
  ASSERT_TRUE(m_server.Start(ServerArgs(kInstallPort, m_release, m_home.Under("stats.db"), {}),
                             {"listening on", "statistics dispatcher"}, 20000))
      << m_server.Output();
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  RunResult proxied = Install({});
  EXPECT_EQ(proxied.nExit, 255);
  EXPECT_NE((proxied.strStdout + proxied.strStderr).find("through the proxy http://127.0.0.1:1"), std::string::npos)
      << proxied.strStdout << proxied.strStderr;
  ::setenv("no_proxy", "localhost,127.0.0.1", 1);
  RunResult direct = Install({});
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ExpectInstalled(direct);
}

}  // namespace
}  // namespace veltroy::e2e
