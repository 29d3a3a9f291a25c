// Running veltroy-server as a service: the PROXY protocol header (parser
// and behind a real HAProxy), the admin side (/healthz, /metrics), and a
// reload that re-reads the configuration file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/proxy_header.h"
#include "core/release.h"
#include "core/scan.h"
#include "core/server.h"
#include "platform/event_loop.h"
#include "probe/sim_install.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

using server::CProxyHeaderParser;
using server::EProxy;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> V2Header(uint8_t nCmd, uint8_t nFam, const std::vector<uint8_t>& addr) {
  std::vector<uint8_t> h = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, nCmd, nFam};
  h.push_back(static_cast<uint8_t>(addr.size() >> 8));
  h.push_back(static_cast<uint8_t>(addr.size()));
  h.insert(h.end(), addr.begin(), addr.end());
  return h;
}

std::vector<uint8_t> V2Tcp4(std::vector<uint8_t> tlvs = {}) {
  std::vector<uint8_t> a = {203, 0, 113, 7, 127, 0, 0, 1, 0x9C, 0x40, 0x14, 0x5A};  // 203.0.113.7:40000
  a.insert(a.end(), tlvs.begin(), tlvs.end());
  return V2Header(0x21, 0x11, a);
}

// Whole, and then byte by byte: the same verdict, the same client, and not
// one byte past the header taken.
TEST(ProxyHeader, ParsesV1AndV2WholeOrTricklingAndRefusesTheRest) {
  std::vector<uint8_t> v6addr(36, 0);
  v6addr[15] = 1;  // ::1
  v6addr[31] = 1;
  v6addr[32] = 0x30;
  v6addr[33] = 0x39;  // port 12345
  struct Case {
    const char* pszName;
    std::vector<uint8_t> bytes;
    EProxy result;
    std::string strSource;
  } cases[] = {
      {"v1 tcp4", Bytes("PROXY TCP4 203.0.113.7 127.0.0.1 40000 5210\r\n"), EProxy::kDone, "203.0.113.7:40000"},
      {"v1 tcp6", Bytes("PROXY TCP6 2001:db8::9 ::1 65535 5210\r\n"), EProxy::kDone, "[2001:db8::9]:65535"},
      {"v1 unknown", Bytes("PROXY UNKNOWN whatever follows\r\n"), EProxy::kDone, ""},
      {"v1 bad address", Bytes("PROXY TCP4 203.0.113.999 127.0.0.1 1 2\r\n"), EProxy::kBad, ""},
      {"v1 v6 address as tcp4", Bytes("PROXY TCP4 ::1 ::1 1 2\r\n"), EProxy::kBad, ""},
      {"v1 port too big", Bytes("PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n"), EProxy::kBad, ""},
      {"v1 too few fields", Bytes("PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n"), EProxy::kBad, ""},
      {"v1 too many fields", Bytes("PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n"), EProxy::kBad, ""},
      {"v1 lower case", Bytes("proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n"), EProxy::kBad, ""},
      {"v1 line too long", Bytes("PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"), EProxy::kBad, ""},
      {"v2 tcp4", V2Tcp4(), EProxy::kDone, "203.0.113.7:40000"},
      {"v2 tcp4 with TLVs", V2Tcp4({0x04, 0x00, 0x02, 'h', 'i'}), EProxy::kDone, "203.0.113.7:40000"},
      {"v2 tcp6", V2Header(0x21, 0x21, v6addr), EProxy::kDone, "[::1]:12345"},
      {"v2 local (health check)", V2Header(0x20, 0x00, {}), EProxy::kDone, ""},
      {"v2 short address block", V2Header(0x21, 0x11, {1, 2, 3}), EProxy::kBad, ""},
      {"v2 version 1", V2Header(0x11, 0x11, std::vector<uint8_t>(12)), EProxy::kBad, ""},
      {"v2 longer than the bound", V2Header(0x21, 0x11, std::vector<uint8_t>(600)), EProxy::kBad, ""},
      {"an opening frame instead", {0x5A, 0x00, 0x01, 0x00}, EProxy::kBad, ""},
      {"a broken signature", {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x00}, EProxy::kBad, ""},
  };
  const std::vector<uint8_t> after = {0xAA, 0xBB, 0xCC};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<uint8_t> in = c.bytes;
    in.insert(in.end(), after.begin(), after.end());
    CProxyHeaderParser whole;
    size_t nUsed = 0;
    EXPECT_EQ(whole.Feed(in.data(), in.size(), &nUsed), c.result) << whole.Error();
    EXPECT_EQ(whole.Source(), c.strSource);
    if (c.result == EProxy::kDone) {
      EXPECT_EQ(nUsed, c.bytes.size());
    }
    CProxyHeaderParser trickle;
    EProxy r = EProxy::kNeedMore;
    size_t nTaken = 0;
    for (size_t i = 0; i < in.size() && r == EProxy::kNeedMore; ++i) {
      r = trickle.Feed(&in[i], 1, &nUsed);
      nTaken += nUsed;
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(trickle.Source(), c.strSource);
    if (c.result == EProxy::kDone) {
      EXPECT_EQ(nTaken, c.bytes.size());
    }
  }
  // A header cut short waits for more.
  CProxyHeaderParser part;
  size_t nUsed = 0;
  const auto v1 = Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r");
  EXPECT_EQ(part.Feed(v1.data(), v1.size(), &nUsed), EProxy::kNeedMore);
  EXPECT_EQ(nUsed, v1.size());
}

// --- helpers for the processes below ---------------------------------------

// stdout of a shell command and its exit status.
int Shell(const std::string& strCommand, std::string& strOut) {
  strOut.clear();
  FILE* p = popen(strCommand.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) strOut.append(buf, n);
  return pclose(p);
}

// GET over HTTP through curl: the status and the body.
int HttpGet(const std::string& strUrl, std::string& strBody) {
  std::string strOut;
  Shell("curl -s --noproxy '*' -q --max-time 10 -w '\\n%{http_code}' '" + strUrl + "'", strOut);
  const size_t nLast = strOut.rfind('\n');
  if (nLast == std::string::npos) return 0;
  strBody = strOut.substr(0, nLast);
  return std::atoi(strOut.c_str() + nLast + 1);
}

bool Have(const char* pszProgram) {
  std::string strOut;
  return Shell(std::string("command -v ") + pszProgram + " >/dev/null 2>&1", strOut) == 0;
}

// The admin address from the server's start-up line.
std::string AdminAddress(const ServerProcess& srv) {
  EXPECT_TRUE(srv.WaitForLog("admin (/healthz, /metrics) listening on "));
  std::smatch m;
  const std::string strLog = srv.Log();
  if (!std::regex_search(strLog, m, std::regex(R"(admin \(/healthz, /metrics\) listening on (\S+))"))) return "";
  return m[1];
}

// One install with the installer's own client socket; "" or the error.
std::string SimInstall(uint16_t nPort) {
  auto pLoop = MakePollLoop();
  probe::SimInstallOptions opts;
  opts.nPort = nPort;
  probe::CSimInstall install(*pLoop, opts, [&](probe::CSimInstall&) { pLoop->Quit(0); });
  const auto deadline = pLoop->StartTimer(20000, false, [&] { pLoop->Quit(1); });
  if (!install.Start()) return "did not start";
  if (pLoop->Run() != 0) return "no end within the deadline";
  pLoop->KillTimer(deadline);
  return install.Succeeded() ? "" : install.Error();
}

// A listening socket on a free loopback port, handed to haproxy (bind
// fd@3): connections wait in its backlog until haproxy runs, so nobody has
// to poll for its start.
int Listener(uint16_t& nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  nPort = ntohs(a.sin_port);
  return fd;
}

// Opens a connection from the loopback address pszFrom, sends the opening
// frame and waits for the server's answer (or the end). true when some
// bytes came back.
bool OpenFrom(const char* pszFrom, uint16_t nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, pszFrom, &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(nPort);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool bOk = bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
             connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  const auto frame = RawClient::OpeningFrame({5356});
  bOk = bOk && send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  uint8_t buf[128];
  bOk = bOk && recv(fd, buf, sizeof buf, 0) > 0;
  close(fd);
  return bOk;
}

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- the server process ------------------------------------------------------

TEST(ServerOps, ProxyHeaderNamesTheClientOnlyUnderTheOption) {
  Release rel;
  {
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--proxy-protocol"}), rel.Log())) << srv.Log();
    for (const auto& header : {Bytes("PROXY TCP4 203.0.113.7 127.0.0.1 40000 5210\r\n"),
                               V2Header(0x21, 0x11, {198, 51, 100, 9, 127, 0, 0, 1, 0x01, 0xBB, 0x14, 0x5A})}) {
      RawClient cli(srv.Port());
      cli.SendBytes(header);
      EXPECT_NE(cli.Open(), 0);
      std::array<uint32_t, 5> counts{};
      std::vector<FileRecordView> files;
      EXPECT_TRUE(cli.FetchList(0x10001, counts, files));
    }
    {
      RawClient plain(srv.Port());  // an installer straight to the server: no header
      plain.SendBytes(RawClient::OpeningFrame({5356}));
      EXPECT_TRUE(plain.WaitClosed());
    }
    EXPECT_TRUE(srv.WaitForLog("peer 198.51.100.9:443 via 127.0.0.1:"));
    EXPECT_EQ(srv.Stop(), 0);
    const std::string strLog = srv.Log();
    EXPECT_NE(strLog.find("peer 203.0.113.7:40000 via 127.0.0.1:"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("end refused: the connection did not open with a PROXY protocol header"), std::string::npos)
        << strLog;
  }
  {
    ServerProcess srv;  // without the option a header is bad first bytes
    ASSERT_TRUE(srv.Start(QuickArgs(rel), rel.Log())) << srv.Log();
    RawClient cli(srv.Port());
    cli.SendBytes(Bytes("PROXY TCP4 203.0.113.7 127.0.0.1 40000 5210\r\n"));
    cli.SendBytes(RawClient::OpeningFrame({5356}));
    EXPECT_TRUE(cli.WaitClosed());
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_EQ(srv.Log().find("203.0.113.7"), std::string::npos);
    EXPECT_NE(srv.Log().find("end refused:"), std::string::npos) << srv.Log();
  }
}

TEST(ServerOps, HealthAndMetricsFollowTheRelease) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--admin-listen", "127.0.0.1:0"}), rel.Log())) << srv.Log();
  const std::string strAdmin = AdminAddress(srv);
  ASSERT_FALSE(strAdmin.empty()) << srv.Log();
  ASSERT_TRUE(srv.WaitForLog("bytes encoded"));
  std::string strBody;
  EXPECT_EQ(HttpGet("http://" + strAdmin + "/healthz", strBody), 200) << strBody;
  EXPECT_EQ(SimInstall(srv.Port()), "");
  EXPECT_TRUE(srv.WaitForLog("end peer closed"));
  ASSERT_EQ(HttpGet("http://" + strAdmin + "/metrics", strBody), 200);
  for (const char* psz : {"veltroy_server_installs_started_total 1\n", "veltroy_server_installs_completed_total 1\n",
                          "veltroy_server_files_served_total 4\n", "veltroy_server_release_serving 1\n",
                          "veltroy_server_connections_open 0\n", "installs_failed_total{reason=\"timeout\"} 0\n"})
    EXPECT_NE(strBody.find(psz), std::string::npos) << psz << "\n" << strBody;
  if (Have("promtool")) {
    const auto file = rel.dir.Write("metrics.txt", strBody);
    std::string strOut;
    EXPECT_EQ(Shell("promtool check metrics < " + file.string() + " 2>&1", strOut), 0) << strOut;
  }
  EXPECT_EQ(HttpGet("http://" + strAdmin + "/nothing", strBody), 404);
  EXPECT_EQ(srv.Stop(), 0);
}

// Bound before the release is there (as the server does while it encodes):
// /healthz says 503 until a release is set.
TEST(ServerOps, HealthIsUnavailableWithoutARelease) {
  server::ServerOptions so;
  so.listen = {"127.0.0.1:0"};
  so.strAdminListen = "127.0.0.1:0";
  so.bHandleSignals = false;
  server::CServer srv(nullptr, so);
  std::string strError;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(srv.Bind(strError)) << strError;
  std::thread run([&] { srv.Run(); });
  std::string strLog;
  // The start-up line names the admin address; the loop is running now.
  strLog = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(strLog, m, std::regex(R"(listening on (\S+))"))) << strLog;
  const std::string strAdmin = m[1];
  std::string strBody;
  EXPECT_EQ(HttpGet("http://" + strAdmin + "/healthz", strBody), 503);
  EXPECT_EQ(HttpGet("http://" + strAdmin + "/metrics", strBody), 200);
  EXPECT_NE(strBody.find("veltroy_server_release_serving 0\n"), std::string::npos) << strBody;
  EXPECT_NE(strBody.find("veltroy_server_healthz_unavailable_total 1\n"), std::string::npos) << strBody;

  Release rel;
  server::ReleaseSpec spec;
  std::vector<std::string> warnings;
  ASSERT_TRUE(server::ScanTree(rel.Tree(), 13, 5356, spec, warnings, strError)) << strError;
  auto pRelease = server::CRelease::Build(spec, {}, strError);
  ASSERT_TRUE(pRelease) << strError;
  srv.SetRelease(pRelease);
  EXPECT_EQ(HttpGet("http://" + strAdmin + "/healthz", strBody), 200);
  srv.Stop();
  run.join();
}

// --log-level warning leaves out the info lines (one per connection, the
// start and the stop); a level it does not know is a usage error.
TEST(ServerOps, LogLevelLeavesOutTheLinesBelowIt) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--log-level", "warning"}), rel.Log())) << srv.Log();
  EXPECT_EQ(SimInstall(srv.Port()), "");
  EXPECT_EQ(srv.Stop(), 0);
  const std::string strLog = srv.Log();
  EXPECT_EQ(strLog.find("peer "), std::string::npos) << strLog;
  EXPECT_EQ(strLog.find("stopped"), std::string::npos) << strLog;
  ServerProcess bad;
  EXPECT_FALSE(bad.Start(QuickArgs(rel, {"--log-level", "loud"}), rel.dir.Path() / "bad.log"));
}

// SIGHUP: the --config file is read again (an idle time-out of 1 s now
// closes an idle installer) and the server goes on serving.
TEST(ServerOps, ReloadReReadsTheConfigurationAndKeepsServing) {
  Release rel;
  const auto conf = rel.dir.Write("server.conf", "idle-timeout = 300\nkeepalive = 0\n");
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--config", conf.string()}), rel.Log())) << srv.Log();
  ASSERT_TRUE(srv.WaitForLog("bytes encoded"));
  rel.dir.Write("server.conf", "idle-timeout = 1\nkeepalive = 0\nlog-level = \"info\"\n");
  srv.Signal(SIGHUP);
  ASSERT_TRUE(srv.WaitForLog("options re-read: max-connections 4096, idle-timeout 1s, keepalive 0s")) << srv.Log();
  ASSERT_TRUE(srv.WaitForLog("reload: now serving"));
  {
    RawClient cli(srv.Port());
    ASSERT_NE(cli.Open(), 0);
    EXPECT_TRUE(cli.WaitClosed());  // idle for a second
  }
  EXPECT_TRUE(srv.WaitForLog("end idle time-out"));
  EXPECT_EQ(SimInstall(srv.Port()), "");
  // A broken file changes nothing and is said.
  rel.dir.Write("server.conf", "idle-timeout = soon\n");
  srv.Signal(SIGHUP);
  EXPECT_TRUE(srv.WaitForLog("the options were not re-read"));
  EXPECT_EQ(SimInstall(srv.Port()), "");
  EXPECT_EQ(srv.Stop(), 0);
  // Every line, the start-up, encoding, reload and stop lines too, opens with its time stamp.
  std::istringstream lines(srv.Log());
  std::string strLine;
  size_t nLines = 0;
  for (; std::getline(lines, strLine); ++nLines)
    EXPECT_TRUE(std::regex_search(strLine, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"))) << strLine;
  EXPECT_NE(srv.Log().find("Z veltroy-server: stopped"), std::string::npos);
}

// HAProxy in TCP mode with send-proxy-v2 before two servers, health checks
// on /healthz: installs through it complete, the servers log the client's
// own address, and with one server stopped the next installs go to the other.
TEST(ServerOps, BehindHaproxyInstallsCompleteAndFailOverToTheOtherServer) {
  if (!Have("haproxy")) GTEST_SKIP() << "haproxy is not installed (scripts/bootstrap installs it)";
  Release rel;
  ServerProcess a, b;
  ASSERT_TRUE(a.Start(QuickArgs(rel, {"--proxy-protocol", "--admin-listen", "127.0.0.1:0"}), rel.dir.Path() / "a.log"));
  ASSERT_TRUE(b.Start(QuickArgs(rel, {"--proxy-protocol", "--admin-listen", "127.0.0.1:0"}), rel.dir.Path() / "b.log"));
  const std::string strAdminA = AdminAddress(a), strAdminB = AdminAddress(b);
  ASSERT_TRUE(a.WaitForLog("bytes encoded") && b.WaitForLog("bytes encoded"));
  uint16_t nFront = 0;
  const int fdFront = Listener(nFront);
  ASSERT_GE(fdFront, 0);
  auto server = [](const char* pszName, uint16_t nPort, const std::string& strAdmin) {
    return std::string("  server ") + pszName + " 127.0.0.1:" + std::to_string(nPort) + " send-proxy-v2 check port " +
           strAdmin.substr(strAdmin.rfind(':') + 1) + " inter 200 fall 1 rise 1\n";
  };
  const auto cfg =
      rel.dir.Write("haproxy.cfg",
                    "global\n  maxconn 200\ndefaults\n  mode tcp\n  timeout connect 2s\n  timeout client 30s\n"
                    "  timeout server 30s\n  retries 2\n  option redispatch\n"
                    "frontend installers\n  bind fd@3\n  default_backend servers\n"
                    "backend servers\n  balance roundrobin\n  option httpchk GET /healthz\n" +
                        server("a", a.Port(), strAdminA) + server("b", b.Port(), strAdminB));
  const auto haproxyLog = rel.dir.Path() / "haproxy.log";
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fdFront, 3);
    const std::string strCmd = "exec haproxy -db -f " + cfg.string() + " >" + haproxyLog.string() + " 2>&1";
    execl("/bin/sh", "sh", "-c", strCmd.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(fdFront);
  struct Kill {
    pid_t pid;
    ~Kill() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } killer{pid};
  ASSERT_EQ(SimInstall(nFront), "") << Slurp(haproxyLog);
  EXPECT_EQ(SimInstall(nFront), "");  // round robin: this one to the other server
  EXPECT_TRUE(OpenFrom("127.0.0.9", nFront));
  EXPECT_TRUE(OpenFrom("127.0.0.9", nFront));
  EXPECT_TRUE(a.WaitForLog("peer 127.0.0.1:") && b.WaitForLog("peer 127.0.0.1:"));
  EXPECT_TRUE(a.WaitForLog("peer 127.0.0.9:") && b.WaitForLog("peer 127.0.0.9:")) << a.Log() << b.Log();
  EXPECT_NE(a.Log().find("files 4 "), std::string::npos) << a.Log();
  EXPECT_NE(b.Log().find("files 4 "), std::string::npos) << b.Log();

  EXPECT_EQ(a.Stop(), 0);
  const size_t nBefore = b.CountInLog("files 4 ");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SimInstall(nFront), "") << i;
  EXPECT_TRUE(b.WaitForLogCount("files 4 ", nBefore + 3)) << b.Log();
  EXPECT_EQ(b.Stop(), 0);
}

}  // namespace
}  // namespace veltroy::test
