// Running the dispatcher as a service: /healthz and /metrics, SIGHUP, the
// database strings (libpq's URI and keyword forms, sqlite:PATH, a password
// file), and requests that trickle in past the header time-out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "stats/stats_dispatcher.h"
#include "stats/stats_pages.h"
#include "stats/stats_store.h"
#include "support_pg.h"
#include "support_stats.h"

namespace veltroy::stats::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kReport = "/dispatcher/?action=install&gid=13&pid=5356&exename=setup.exe&step=1&channelid=48&ts=1";

std::string Program() {
  const char* pszBuild = std::getenv("VELTROY_BUILD_DIR");
  return std::filesystem::absolute(std::string(pszBuild ? pszBuild : ".") + "/bin/veltroy-stats").string();
}

void WriteFile(const std::filesystem::path& path, const std::string& strText) {
  std::ofstream(path, std::ios::trunc) << strText;
}

bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// The base URL from the program's first line.
std::string BaseUrl(ChildProcess& child) {
  std::string strLine;
  if (!child.ReadLine(strLine, std::chrono::seconds(30))) return "";
  const std::string kPrefix = "listening on ";
  if (strLine.rfind(kPrefix, 0) != 0) return "";
  return "http://" + strLine.substr(kPrefix.size());
}

TEST(StatsOps, DatabaseStringsGoWhereTheyBelong) {
  struct Case {
    const char* pszSpec;
    bool bPostgres;
  } cases[] = {
      {"postgresql://u@h/db", true},
      {"postgres://h/db", true},
      {"host=127.0.0.1 port=1 dbname=reports", true},
      {"  dbname = reports", true},
      {"/var/lib/veltroy-stats/reports.db", false},
      {"reports.db", false},
      {"sqlite:host=odd name.db", false},
      {"./a=b.db", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPostgresSpec(c.pszSpec), c.bPostgres) << c.pszSpec;
  EXPECT_EQ(SqlitePathOf("sqlite:/tmp/x.db"), "/tmp/x.db");

  // The keyword form of an unreachable server is a PostgreSQL error, and no
  // SQLite file of that name appears.
  TempDir dir;
  const std::string strKeywords = "host=127.0.0.1 port=1 dbname=reports";
  std::string strOut;
  const std::string strCmd =
      "cd " + dir.Path().string() + " && " + Program() + " --listen 127.0.0.1:0 --db '" + strKeywords + "' 2>&1";
  FILE* p = popen(strCmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) strOut.append(buf, n);
  const int nStatus = pclose(p);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) << strOut;
  EXPECT_NE(strOut.find("PostgreSQL"), std::string::npos) << strOut;
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / strKeywords));
  // sqlite:PATH names a file, however odd.
  std::string strError;
  auto pStore = OpenReportStore("sqlite:" + (dir.Path() / "host=x y.db").string(), strError);
  EXPECT_TRUE(pStore) << strError;
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "host=x y.db"));
}

TEST(StatsOps, HealthMetricsAndReloadOfTheProgram) {
  TempDir dir;
  const auto products = dir.Path() / "products.txt", conf = dir.Path() / "stats.conf";
  WriteFile(products, "5356 = Old Name\n");
  WriteFile(conf, "products = \"" + products.string() + "\"\n");
  ChildProcess child(
      {Program(), "--listen", "127.0.0.1:0", "--db", (dir.Path() / "r.db").string(), "--config", conf.string()});
  const std::string strBase = BaseUrl(child);
  ASSERT_FALSE(strBase.empty());
  EXPECT_EQ(CurlGet(strBase + "/healthz").nStatus, 200);
  EXPECT_EQ(CurlGet(strBase + kReport).nStatus, 200);
  EXPECT_NE(CurlGet(strBase + "/stats").strBody.find("Old Name"), std::string::npos);
  const HttpReply metrics = CurlGet(strBase + "/metrics");
  ASSERT_EQ(metrics.nStatus, 200);
  for (const char* psz : {"veltroy_stats_reports_stored_total 1\n", "veltroy_stats_store_seconds_count 1\n",
                          "veltroy_stats_unavailable_total 0\n"})
    EXPECT_NE(metrics.strBody.find(psz), std::string::npos) << psz << metrics.strBody;
  if (HavePromtool()) {
    WriteFile(dir.Path() / "metrics.txt", metrics.strBody);
    EXPECT_EQ(std::system(("promtool check metrics < " + (dir.Path() / "metrics.txt").string()).c_str()), 0);
  }

  // SIGHUP: the products file is read again; the program goes on serving.
  const auto renamed = dir.Path() / "renamed.txt";
  WriteFile(renamed, "5356 = New Name\n");
  WriteFile(conf, "products = \"" + renamed.string() + "\"\nlog-level = \"warning\"\n");
  child.Signal(SIGHUP);
  // The reload has run once the counter says so (the signal is handled on its own).
  const auto tEnd = Clock::now() + std::chrono::seconds(20);
  while (CurlGet(strBase + "/metrics").strBody.find("veltroy_stats_reloads_total 1\n") == std::string::npos)
    ASSERT_LT(Clock::now(), tEnd) << "no reload within the deadline";
  EXPECT_NE(CurlGet(strBase + "/stats").strBody.find("New Name"), std::string::npos);
  EXPECT_EQ(CurlGet(strBase + kReport).nStatus, 200);
  // A configuration that does not parse changes nothing.
  WriteFile(conf, "products = \"" + (dir.Path() / "missing.txt").string() + "\"\n");
  child.Signal(SIGHUP);
  EXPECT_EQ(CurlGet(strBase + kReport).nStatus, 200);
  child.Signal(SIGTERM);
  const int nStatus = child.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(WIFEXITED(nStatus)) << nStatus;
  EXPECT_EQ(WEXITSTATUS(nStatus), 0);
}

// /healthz follows the database: 503 while PostgreSQL is down, 200 again
// once it is back.
TEST(StatsOps, HealthIsUnavailableWhileTheDatabaseIsDown) {
  std::string strWhyNot;
  PgCluster* pCluster = SharedPgCluster(strWhyNot);
  if (!pCluster) GTEST_SKIP() << strWhyNot;
  std::string strError;
  auto pDispatcher = CStatsDispatcher::Start(PgDispatcherOptions(*pCluster), strError);
  ASSERT_TRUE(pDispatcher) << strError;
  const std::string strBase = "http://127.0.0.1:" + std::to_string(pDispatcher->Port());
  EXPECT_EQ(CurlGet(strBase + "/healthz").nStatus, 200);
  ASSERT_TRUE(pCluster->Stop());
  EXPECT_EQ(CurlGet(strBase + "/healthz").nStatus, 503);
  EXPECT_NE(CurlGet(strBase + "/metrics").strBody.find("veltroy_stats_unavailable_total 1\n"), std::string::npos);
  ASSERT_TRUE(pCluster->Restart());
  EXPECT_EQ(CurlGet(strBase + "/healthz").nStatus, 200);
}

// A role that must give its password: through PGPASSFILE, or systemd's
// credentials directory (LoadCredential=pgpass:...), in the URI and the
// keyword form; without it the program says so and stops.
TEST(StatsOps, PasswordComesFromAPassFileOrTheCredentialsDirectory) {
  std::string strWhyNot;
  PgCluster* pCluster = SharedPgCluster(strWhyNot);
  if (!pCluster) GTEST_SKIP() << strWhyNot;
  const std::string strUri = pCluster->NewDatabase();
  const std::string strDb = strUri.substr(strUri.rfind('/') + 1);
  ASSERT_TRUE(pCluster->RequirePassword("veltroy_pw", "s3cret-pw", strDb));
  TempDir dir;
  const auto pass = dir.Path() / "pgpass";
  WriteFile(pass, "127.0.0.1:" + std::to_string(pCluster->Port()) + ":" + strDb + ":veltroy_pw:s3cret-pw\n");
  ASSERT_EQ(chmod(pass.c_str(), 0600), 0);
  const std::string strHost = "127.0.0.1", strPort = std::to_string(pCluster->Port());
  const std::vector<std::string> specs = {
      "postgresql://veltroy_pw@" + strHost + ":" + strPort + "/" + strDb,
      "host=" + strHost + " port=" + strPort + " dbname=" + strDb + " user=veltroy_pw connect_timeout=5",
  };
  for (const std::string& strSpec : specs) {
    SCOPED_TRACE(strSpec);
    std::string strOut;
    // No password anywhere: refused, and the message says so.
    int nStatus = RunProgram({"/usr/bin/env", "-u", "PGPASSFILE", "-u", "CREDENTIALS_DIRECTORY", "HOME=/nonexistent",
                              Program(), "--listen", "127.0.0.1:0", "--db", strSpec},
                             strOut);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) << nStatus << strOut;
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{"PGPASSFILE=" + pass.string()},
          std::vector<std::string>{"-u", "PGPASSFILE", "CREDENTIALS_DIRECTORY=" + dir.Path().string()}}) {
      std::vector<std::string> argv = {"/usr/bin/env"};
      argv.insert(argv.end(), env.begin(), env.end());
      for (const std::string& str : {std::string("HOME=/nonexistent"), Program(), std::string("--listen"),
                                     std::string("127.0.0.1:0"), std::string("--db"), strSpec})
        argv.push_back(str);
      ChildProcess child(argv);
      const std::string strBase = BaseUrl(child);
      if (strBase.empty()) {
        std::string strWhy;
        RunProgram(argv, strWhy);
        FAIL() << env.back() << ": " << strWhy;
      }
      EXPECT_EQ(CurlGet(strBase + kReport).nStatus, 200);
      EXPECT_EQ(CurlGet(strBase + "/healthz").nStatus, 200);
      child.Signal(SIGTERM);
      EXPECT_EQ(child.Wait(std::chrono::seconds(30)), 0);
    }
  }
  EXPECT_EQ(PgCluster::Sql(strUri, "SELECT COUNT(*) FROM reports"), "4");
}

// A thousand connections that send their request one byte at a time, each
// byte well within the idle time-out: every one is closed once the header
// time-out (10 s from its start) has passed, and reports keep being answered
// meanwhile.
TEST(StatsOps, TricklingRequestsAreClosedAtTheHeaderTimeOut) {
  TempDir dir;
  DispatcherOptions opts;
  opts.strListen = "127.0.0.1:0";
  opts.strDb = (dir.Path() / "r.db").string();
  opts.nMaxPerClient = 2000;
  std::string strError;
  auto pDispatcher = CStatsDispatcher::Start(opts, strError);
  ASSERT_TRUE(pDispatcher) << strError;
  const uint16_t nPort = pDispatcher->Port();
  constexpr size_t kConnections = 1000;
  const std::string strTrickle = "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  std::vector<int> fds;
  std::vector<size_t> sent(kConnections, 0);
  const auto tStart = Clock::now();
  for (size_t i = 0; i < kConnections; ++i) {
    const int fd = ConnectFrom(nPort, "127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  std::vector<bool> closed(kConnections, false);
  size_t nClosed = 0;
  double dSlowestReportMs = 0;
  size_t nReports = 0;
  const auto tDeadline = tStart + std::chrono::seconds(15);
  auto tNextByte = Clock::now();
  while (nClosed < kConnections && Clock::now() < tDeadline) {
    if (Clock::now() >= tNextByte) {
      // One more byte on each open connection, every second: the idle
      // time-out never fires, only the header time-out can end them.
      for (size_t i = 0; i < kConnections; ++i) {
        if (closed[i] || sent[i] >= strTrickle.size()) continue;
        if (send(fds[i], &strTrickle[sent[i]], 1, MSG_NOSIGNAL) == 1) ++sent[i];
      }
      tNextByte += std::chrono::seconds(1);
      const auto t0 = Clock::now();
      EXPECT_EQ(RawRequest(nPort, "GET " + kReport + " HTTP/1.1", "", "127.0.0.3").nStatus, 200);
      dSlowestReportMs =
          std::max(dSlowestReportMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++nReports;
    }
    std::vector<pollfd> pfds;
    std::vector<size_t> index;
    for (size_t i = 0; i < kConnections; ++i)
      if (!closed[i]) {
        pfds.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    const auto nWait = std::chrono::duration_cast<std::chrono::milliseconds>(tNextByte - Clock::now()).count();
    const int nReady = poll(pfds.data(), pfds.size(), static_cast<int>(std::max<int64_t>(nWait, 0)));
    for (size_t k = 0; nReady > 0 && k < pfds.size(); ++k) {
      if (!pfds[k].revents) continue;
      char buf[256];
      if (recv(pfds[k].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        closed[index[k]] = true;
        ++nClosed;
      }
    }
  }
  const double dSec = std::chrono::duration<double>(Clock::now() - tStart).count();
  EXPECT_EQ(nClosed, kConnections) << "after " << dSec << " s";
  EXPECT_GE(dSec, 9.0);                                                             // not before the time-out
  for (size_t i = 0; i < kConnections; ++i) EXPECT_LT(sent[i], strTrickle.size());  // still trickling
  for (int fd : fds) close(fd);
  std::printf("trickle: %zu connections closed after %.1f s; %zu reports meanwhile, slowest %.1f ms\n", nClosed, dSec,
              nReports, dSlowestReportMs);
}

// The chart draws the filter's range (not only the hours that have
// installs), per hour up to two weeks and per day beyond, with both axes named.
TEST(FunnelPage, TheChartFollowsTheFilter) {
  constexpr int64_t kHour = 3600000, kDay = 24 * kHour;
  const int64_t nDay0 = 20454 * kDay;  // 2026-01-01
  const std::vector<std::pair<int64_t, uint64_t>> hours = {{nDay0 / kHour + 30, 4}, {nDay0 / kHour + 31, 9}};
  struct Case {
    const char* pszName;
    std::optional<int64_t> from, to;
    const char* pszFirstLabel;
    const char* pszUnit;
    const char* pszMax;
  } cases[] = {
      {"no filter: the data's hours, a day at least", {}, {}, "01-01T08:00", "installs per hour", ">9</text>"},
      {"three days", nDay0, nDay0 + 3 * kDay, "01-01T00:00", "installs per hour", ">9</text>"},
      {"a month", nDay0 - 10 * kDay, nDay0 + 20 * kDay, "2025-12-22", "installs per day", ">13</text>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    FunnelFilter f;
    f.fromMs = c.from;
    f.toMs = c.to;
    const std::string svg = RenderHourlyChart(hours, f);
    EXPECT_NE(svg.find(c.pszUnit), std::string::npos) << svg;
    EXPECT_NE(svg.find(std::string(">") + c.pszFirstLabel + "<"), std::string::npos) << svg;
    EXPECT_NE(svg.find("(UTC)</text>"), std::string::npos);
    EXPECT_NE(svg.find(c.pszMax), std::string::npos) << svg;  // the y axis: the largest bar
  }
  FunnelFilter empty;
  empty.fromMs = nDay0 + 10 * kDay;
  empty.toMs = nDay0 + 11 * kDay;
  EXPECT_EQ(RenderHourlyChart(hours, empty).find("<rect"), std::string::npos);  // the range, without bars
}

// A filter that does not parse shows the form again, with what was typed
// (escaped) and why; /stats.json keeps its short 400.
TEST(FunnelPage, ABadFilterShowsTheFormAgainWithTheError) {
  TempDir dir;
  DispatcherOptions opts;
  opts.strListen = "127.0.0.1:0";
  opts.strDb = (dir.Path() / "r.db").string();
  std::string strError;
  auto pDispatcher = CStatsDispatcher::Start(opts, strError);
  ASSERT_TRUE(pDispatcher) << strError;
  const std::string strBase = "http://127.0.0.1:" + std::to_string(pDispatcher->Port());
  HttpReply r = CurlGet(strBase + "/stats?from=2026-13-01&gid=%3Cb%3E13&channelid=48");
  EXPECT_EQ(r.nStatus, 400);
  EXPECT_NE(r.strBody.find("<form class=\"filter\""), std::string::npos) << r.strBody;
  EXPECT_NE(r.strBody.find("Bad filter: "), std::string::npos);
  EXPECT_NE(r.strBody.find("value=\"&lt;b&gt;13\""), std::string::npos) << r.strBody;
  EXPECT_NE(r.strBody.find("value=\"48\""), std::string::npos);
  EXPECT_NE(r.strBody.find("type=\"text\" name=\"from\" value=\"2026-13-01\""), std::string::npos) << r.strBody;
  EXPECT_EQ(r.strBody.find("<b>"), std::string::npos);
  r = CurlGet(strBase + "/stats?from=2026-01-20&to=2026-01-21T10:30");
  EXPECT_EQ(r.nStatus, 200);
  EXPECT_NE(r.strBody.find("type=\"date\" name=\"from\" value=\"2026-01-20\""), std::string::npos) << r.strBody;
  EXPECT_NE(r.strBody.find("type=\"datetime-local\" name=\"to\" value=\"2026-01-21T10:30\""), std::string::npos);
  EXPECT_EQ(CurlGet(strBase + "/stats.json?gid=x").nStatus, 400);
}

}  // namespace
}  // namespace veltroy::stats::test
