// The dispatcher end to end on both databases: real HTTP through curl, rows read back from SQLite or PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stats/stats_dispatcher.h"
#include "stats/stats_filter.h"
#include "support_db.h"
#include "support_stats.h"

namespace veltroy::stats::test {
namespace {

DispatcherOptions Opts(std::string strListen, std::string strDb) {
  DispatcherOptions opts;
  opts.strListen = std::move(strListen);
  opts.strDb = std::move(strDb);
  return opts;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only the name needs encoding, the rest being decimal numbers. Tests append further parameters
// such as \"&error=\" or \"&rid=\" to the result, so the string must end in a complete parameter.
std::string Query(uint32_t nGid, uint32_t nPid, const std::string& strExe, uint32_t nStep, uint32_t nChannel,
                  uint32_t nTs) {
  return "/dispatcher/?action=install&gid=" + std::to_string(nGid) + "&pid=" + std::to_string(nPid) +
         "&exename=" + PercentEncode(strExe) + "&step=" + std::to_string(nStep) +
         "&channelid=" + std::to_string(nChannel) + "&ts=" + std::to_string(nTs);
}

// Each test runs against a dispatcher of its own on a database of its own, once per backend. Tests
// may stop or replace m_pDispatcher; Get asks it for the port on every call, so requests follow
// the replacement.
class DispatcherTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string strWhyNot;
    m_strDb = NewDatabase(GetParam(), m_dir, strWhyNot);
    // A backend that cannot run here skips the test instead of failing it. GoogleTest does not
    // enter the test body after a skip or a fatal failure in SetUp, so the bodies may use
    // m_pDispatcher unchecked.
    if (m_strDb.empty()) GTEST_SKIP() << strWhyNot;
    std::string strError;
    m_pDispatcher = CStatsDispatcher::Start(Opts("127.0.0.1:0", m_strDb), strError);
    ASSERT_TRUE(m_pDispatcher) << strError;
    // Port 0 in the options asks for a free port, so the dispatcher must report the one it really
    // got; Get builds its URL from it.
    ASSERT_NE(m_pDispatcher->Port(), 0);
  }
  HttpReply Get(const std::string& strPathAndQuery) {
    return CurlGet("http://127.0.0.1:" + std::to_string(m_pDispatcher->Port()) + strPathAndQuery);
  }

  // Another empty database of the same backend.
  std::string FreshDb() {
    // For SQLite only a new path is made here: fresh1.db, then fresh2.db. The reason is dropped
    // for PostgreSQL because SetUp has already obtained a database from the same shared cluster.
    if (GetParam() == Backend::Sqlite) return (m_dir.Path() / ("fresh" + std::to_string(++m_nFresh) + ".db")).string();
    std::string strWhyNot;
    return NewDatabase(GetParam(), m_dir, strWhyNot);
  }

  // Members are destroyed in reverse order, so the dispatcher, declared last, goes before the
  // directory that may hold its database file.
  TempDir m_dir;
  std::string m_strDb;
  int m_nFresh = 0;
  std::unique_ptr<CStatsDispatcher> m_pDispatcher;
};

TEST_P(DispatcherTest, ReportsAreStoredAndCountedPerFunnel) {
  struct Case {
    uint32_t nGid, nPid;
    const char* pszExe;
    uint32_t nStep, nChannel, nTs;
  };
  // The first four rows share one funnel (gid, pid, channel) under two exe names; the fifth
  // differs only in its channel and must form another. The last two put 4294967295, the largest
  // 32-bit value, in each numeric field but the step, which a signed 32-bit column or conversion
  // would spoil.
  const Case cases[] = {
      {13, 5356, "setup.exe", 0, 48, 100},
      {13, 5356, "setup.exe", 1, 48, 123456},
      {13, 5356, "setup_P12.exe", 0, 48, 7},
      {13, 5356, "setup.exe", 2, 48, 130000},
      {13, 5356, "setup.exe", 0, 49, 1},
      {15, 12, "x.exe", 5, 0, 4294967295u},
      {4294967295u, 4294967295u, "m.exe", 4, 4294967295u, 0},
  };
  // Taken before the first request and again after the last, so every stored receive time must lie
  // between the two. This works because dispatcher and test read the same machine's clock.
  int64_t nBefore = NowMs();
  for (const Case& c : cases) {
    HttpReply reply = Get(Query(c.nGid, c.nPid, c.pszExe, c.nStep, c.nChannel, c.nTs));
    EXPECT_EQ(reply.nStatus, 200) << reply.strBody;
    EXPECT_NE(reply.strBody.find("产品 " + std::to_string(c.nPid)), std::string::npos) << reply.strBody;
  }
  int64_t nAfter = NowMs();

  std::vector<Row> rows = ReadRows(m_strDb);
  // Fatal on a mismatch, because the loop indexes cases by row. The requests were sent one after
  // another, so the stored order is the order of cases.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].nGid, cases[i].nGid);
    EXPECT_EQ(rows[i].nPid, cases[i].nPid);
    EXPECT_EQ(rows[i].strExe, cases[i].pszExe);
    EXPECT_EQ(rows[i].nStep, cases[i].nStep);
    EXPECT_EQ(rows[i].nChannel, cases[i].nChannel);
    EXPECT_EQ(rows[i].nTs, cases[i].nTs);
    EXPECT_EQ(rows[i].strPeer, "127.0.0.1");
    EXPECT_GE(rows[i].nReceivedMs, nBefore);
    EXPECT_LE(rows[i].nReceivedMs, nAfter);
  }

  HttpReply json = Get("/stats.json");
  ASSERT_EQ(json.nStatus, 200);
  // Position i in steps counts the reports of step i. For channel 48 the two exe names each sent
  // step 0 and setup.exe also sent steps 1 and 2, which gives [2,1,1,0,0,0] and 3 + 1 reports by
  // name.
  for (
      const char* pszFunnel : {
          R"({"gid":13,"pid":5356,"channelid":48,"steps":[2,1,1,0,0,0],"exenames":[{"exename":"setup.exe","reports":3},)"
          R"({"exename":"setup_P12.exe","reports":1}],"exenames_total":2,)",
          R"({"gid":13,"pid":5356,"channelid":49,"steps":[1,0,0,0,0,0])",
          R"({"gid":15,"pid":12,"channelid":0,"steps":[0,0,0,0,0,1])",
          R"({"gid":4294967295,"pid":4294967295,"channelid":4294967295,"steps":[0,0,0,0,1,0])",
      }) {
    EXPECT_NE(json.strBody.find(pszFunnel), std::string::npos) << pszFunnel << "\n" << json.strBody;
  }
  EXPECT_NE(json.strBody.find(R"({"reports":7,)"), std::string::npos) << json.strBody;

  HttpReply page = Get("/stats");
  ASSERT_EQ(page.nStatus, 200);
  EXPECT_NE(page.strBody.find("Group 13 · Product 5356 · Channel 48"), std::string::npos);
  // The bar widths are relative to step 0 of the funnel: 2 of 2 reports is 100.0%, and for step 1
  // it is 1 of 2, 50.0%.
  EXPECT_NE(page.strBody.find(R"(<td class="n">2</td><td><div class="track"><div class="bar s0" style="width:100.0%")"),
            std::string::npos)
      << page.strBody;
  EXPECT_NE(page.strBody.find(R"(<td class="n">1</td><td><div class="track"><div class="bar s1" style="width:50.0%")"),
            std::string::npos);
  EXPECT_EQ(page.strBody.find("<script"), std::string::npos);
}

TEST_P(DispatcherTest, ExeNamesAreStoredVerbatimAndShownEscaped) {
  // Each name aims at a different layer: SQL quoting, HTML, UTF-8, bytes that are not UTF-8, URL
  // and JSON special characters, and length. The 260 bytes of the last one are accepted, while the
  // bad-report test expects 261 to be refused.
  const std::string names[] = {
      "x'); DROP TABLE reports;--",
      "<script>alert(1)</script>.exe",
      "\xE5\xAE\x89\xE8\xA3\x85.exe",  // UTF-8
      "\xB0\xB2\xD7\xB0.exe",          // the same name in GBK, as an ANSI installer would send it
      "a&b \"c\" +%.exe",
      std::string(260, 'n'),
  };
  for (const std::string& strExe : names) {
    HttpReply reply = Get(Query(13, 1, strExe, 0, 1, 1));
    EXPECT_EQ(reply.nStatus, 200) << strExe;
    EXPECT_EQ(reply.strBody.find("<script>"), std::string::npos);
  }
  std::vector<Row> rows = ReadRows(m_strDb);
  ASSERT_EQ(rows.size(), std::size(names));
  // Compared byte for byte: escaping belongs to the output, so the database must hold the GBK
  // bytes and the markup unchanged.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].strExe, names[i]);

  HttpReply page = Get("/stats");
  ASSERT_EQ(page.nStatus, 200);
  EXPECT_EQ(page.strBody.find("<script>"), std::string::npos);
  // The same stored names are checked in their HTML form, where <, >, &, and both kinds of quote
  // become entities. The percent and plus signs must come through as they are, neither decoded
  // again nor escaped.
  EXPECT_NE(page.strBody.find("&lt;script&gt;alert(1)&lt;/script&gt;.exe"), std::string::npos) << page.strBody;
  EXPECT_NE(page.strBody.find("x&#39;); DROP TABLE reports;--"), std::string::npos);
  EXPECT_NE(page.strBody.find("a&amp;b &quot;c&quot; +%.exe"), std::string::npos);
  EXPECT_NE(page.strBody.find("\xE5\xAE\x89\xE8\xA3\x85.exe"), std::string::npos);
  // Bytes that are not UTF-8 are shown as replacement characters, so the page stays valid UTF-8
  // (the last two GBK bytes happen to form a valid UTF-8 sequence and stay).
  EXPECT_NE(page.strBody.find("\xEF\xBF\xBD\xEF\xBF\xBD\xD7\xB0.exe"), std::string::npos);

  HttpReply json = Get("/stats.json");
  EXPECT_NE(json.strBody.find(R"("\u003cscript\u003ealert(1)\u003c/script\u003e.exe")"), std::string::npos)
      << json.strBody;
  EXPECT_NE(json.strBody.find(R"("a\u0026b \"c\" +%.exe")"), std::string::npos);
}

TEST_P(DispatcherTest, ConcurrentReportsAreAllStored) {
  constexpr int kClients = 8, kReportsEach = 6;
  std::vector<std::thread> clients;
  std::atomic<int> nOk{0};
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them, since they are joined below. nOk is atomic as all clients
    // add to it.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kReportsEach; ++i) {
        if (Get(Query(13, static_cast<uint32_t>(c), "c.exe", static_cast<uint32_t>(i), 1, 1)).nStatus == 200) ++nOk;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(nOk, kClients * kReportsEach);
  EXPECT_EQ(ReadRows(m_strDb).size(), static_cast<size_t>(kClients * kReportsEach));
  // Each client uses its number as pid and sends steps 0 to 5 once. The last client therefore has
  // pid 7 and one report in each of the six steps; a lost or doubled update of the counts would
  // show here.
  EXPECT_NE(Get("/stats.json").strBody.find(R"({"gid":13,"pid":7,"channelid":1,"steps":[1,1,1,1,1,1])"),
            std::string::npos);
}

TEST_P(DispatcherTest, BadReportsAreRefusedAndNotStored) {
  // Valid but for the missing action, so that a case built on it fails for the one thing it
  // changes or adds.
  const std::string kGood = "gid=13&pid=5356&exename=setup.exe&step=1&channelid=48&ts=1";
  // Numbers must be plain decimal digits that fit in 32 bits. %2B1 decodes to \"+1\" and %2048 to
  // a blank followed by 48, both of which a lenient parser such as strtoul would accept;
  // 4294967296 is one more than the largest value allowed. A parameter given twice is refused even
  // when both values are equal, as with rid.
  const struct {
    const char* pszWhat;
    std::string strQuery;
  } cases[] = {
      {"no query", ""},
      {"wrong action", "action=uninstall&" + kGood},
      {"no action", kGood},
      {"missing gid", "action=install&pid=5356&exename=setup.exe&step=1&channelid=48&ts=1"},
      {"missing exename", "action=install&gid=13&pid=5356&step=1&channelid=48&ts=1"},
      {"missing ts", "action=install&gid=13&pid=5356&exename=setup.exe&step=1&channelid=48"},
      {"step 6", "action=install&gid=13&pid=5356&exename=setup.exe&step=6&channelid=48&ts=1"},
      {"non-numeric gid", "action=install&gid=13a&pid=5356&exename=setup.exe&step=1&channelid=48&ts=1"},
      {"negative pid", "action=install&gid=13&pid=-1&exename=setup.exe&step=1&channelid=48&ts=1"},
      {"signed step", "action=install&gid=13&pid=1&exename=setup.exe&step=%2B1&channelid=48&ts=1"},
      {"blank in channel", "action=install&gid=13&pid=1&exename=setup.exe&step=1&channelid=%2048&ts=1"},
      {"empty ts", "action=install&gid=13&pid=1&exename=setup.exe&step=1&channelid=48&ts="},
      {"ts above 2^32-1", "action=install&gid=13&pid=1&exename=setup.exe&step=1&channelid=48&ts=4294967296"},
      {"huge gid", "action=install&gid=99999999999999999999999&pid=1&exename=a&step=1&channelid=48&ts=1"},
      {"gid twice", "action=install&gid=13&gid=15&pid=1&exename=a&step=1&channelid=48&ts=1"},
      {"empty exename", "action=install&gid=13&pid=1&exename=&step=1&channelid=48&ts=1"},
      {"exename of 261 bytes",
       "action=install&gid=13&pid=1&exename=" + std::string(261, 'n') + "&step=1&channelid=48&ts=1"},
      {"NUL in exename", "action=install&gid=13&pid=1&exename=a%00b&step=1&channelid=48&ts=1"},
      {"short rid", "action=install&" + kGood + "&rid=0123456789abcde"},
      {"rid not hex", "action=install&" + kGood + "&rid=0123456789abcdefg"},
      {"rid twice", "action=install&" + kGood + "&rid=0123456789abcdef&rid=0123456789abcdef"},
      {"kind without step 6", "action=install&" + kGood + "&kind=network"},
      {"unknown kind", "action=install&gid=13&pid=1&exename=a&step=6&channelid=48&ts=1&error=1&kind=cosmic-ray"},
  };
  for (const auto& c : cases) {
    HttpReply reply = Get("/dispatcher/?" + c.strQuery);
    EXPECT_EQ(reply.nStatus, 400) << c.pszWhat;
    EXPECT_FALSE(reply.strBody.empty()) << c.pszWhat;
  }
  // A 400 alone does not prove that nothing was written, so both the table and the counts behind
  // the pages are checked.
  EXPECT_TRUE(ReadRows(m_strDb).empty());
  EXPECT_NE(Get("/stats.json").strBody.find(R"({"reports":0,"funnels":[])"), std::string::npos);
}

TEST_P(DispatcherTest, OtherPathsAndMethodsAreNotFound) {
  // A query that would be accepted on the right path, so a 404 can only come from the path.
  // \"/statsXjson\" would slip through if the dot of \"/stats.json\" were taken as a wildcard.
  const std::string kQuery = "?action=install&gid=13&pid=1&exename=a&step=1&channelid=48&ts=1";
  for (const std::string& strPath :
       {std::string("/"), "/dispatcher" + kQuery, "/dispatcher/x" + kQuery, "/dispatcherX/" + kQuery,
        std::string("/statsXjson"), std::string("/stats/"), std::string("/stats.json.bak")}) {
    EXPECT_EQ(Get(strPath).nStatus, 404) << strPath;
  }
  EXPECT_TRUE(ReadRows(m_strDb).empty());
}

TEST_P(DispatcherTest, DatabaseErrorsAnswer500AndTheServerLivesOn) {
  // Removes the tables under the running dispatcher. Without reports the insert fails, and without
  // funnel_totals both pages fail.
  ExecSql(m_strDb, "DROP TABLE reports; DROP TABLE funnel_totals");  // the pages read the summaries
  EXPECT_EQ(Get(Query(13, 1, "a.exe", 0, 1, 1)).nStatus, 500);
  EXPECT_EQ(Get("/stats").nStatus, 500);
  EXPECT_EQ(Get("/stats.json").nStatus, 500);
  EXPECT_EQ(Get("/dispatcher/?action=install").nStatus, 400);  // validation still comes first
  // An ordinary 404 after the failures shows that the server still takes and routes requests.
  EXPECT_EQ(Get("/").nStatus, 404);
}

TEST_P(DispatcherTest, StopIsIdempotentAndReopeningKeepsTheRows) {
  ASSERT_EQ(Get(Query(13, 1, "a.exe", 0, 1, 1)).nStatus, 200);
  // Read before Stop, so that the last request goes to the port that was in use. Status 0 means
  // curl got no HTTP answer at all, not an error page.
  uint16_t nPort = m_pDispatcher->Port();
  m_pDispatcher->Stop();
  m_pDispatcher->Stop();
  EXPECT_EQ(CurlGet("http://127.0.0.1:" + std::to_string(nPort) + "/stats").nStatus, 0);  // nothing listens

  std::string strError;
  // The new dispatcher is started before the assignment destroys the old one, which is already
  // stopped. Step 0 was stored before the stop and step 1 comes after it, so [1,1,0,0,0,0] needs
  // both.
  m_pDispatcher = CStatsDispatcher::Start(Opts("127.0.0.1:0", m_strDb), strError);
  ASSERT_TRUE(m_pDispatcher) << strError;
  ASSERT_EQ(Get(Query(13, 1, "a.exe", 1, 1, 2)).nStatus, 200);
  EXPECT_NE(Get("/stats.json").strBody.find(R"("steps":[1,1,0,0,0,0])"), std::string::npos);
}

TEST_P(DispatcherTest, FunnelFiltersTestBuildsAndFailures) {
  const std::string kFail = "&error=";
  // Two ordinary reports, two from test builds (_T1 and _t2, so the tag's case does not matter),
  // three failures at step 6 with an error code, and one report of another group. The expected
  // numbers below all come from this mix.
  for (const std::string& strQuery : {
           Query(13, 5356, "setup.exe", 0, 48, 1),
           Query(13, 5356, "setup.exe", 2, 48, 2),
           Query(13, 5356, "setup_T1.exe", 0, 48, 3),
           Query(13, 5356, "setup_t2.exe", 2, 48, 4),
           Query(13, 5356, "setup.exe", 6, 48, 5) + kFail + "10061",
           Query(13, 5356, "setup.exe", 6, 48, 6) + kFail + "10061",
           Query(13, 5356, "setup.exe", 6, 48, 7) + kFail + "4401",
           Query(15, 12, "x.exe", 2, 1, 8),
       }) {
    ASSERT_EQ(Get(strQuery).nStatus, 200) << strQuery;
  }
  std::vector<Row> rows = ReadRows(m_strDb);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_FALSE(rows[0].bTest);
  EXPECT_TRUE(rows[2].bTest);
  EXPECT_TRUE(rows[3].bTest);
  // A report sent without an error parameter is stored with NULL, which ReadRows gives as -1; that
  // keeps it apart from a reported error 0.
  EXPECT_EQ(rows[0].nError, -1);
  EXPECT_EQ(rows[4].nStep, 6u);
  EXPECT_EQ(rows[4].nError, 10061);

  HttpReply json = Get("/stats.json");
  ASSERT_EQ(json.nStatus, 200);
  // Test builds get a funnel of their own although gid, pid and channel are equal. Step 6 adds to
  // failures and not to steps, which stop at 5. Two installs are counted per hour: the step 2
  // reports of setup.exe and x.exe, but not the one of setup_t2.exe.
  for (
      const char* pszPart : {
          R"({"gid":13,"pid":5356,"channelid":48,"steps":[1,0,1,0,0,0],)",
          R"("exenames_total":1,"test":false,"failures":[{"error":10061,"reports":2},{"error":4401,"reports":1}],)"
          R"("failure_kinds":[{"kind":"","reports":3}]})",
          R"({"gid":13,"pid":5356,"channelid":48,"steps":[1,0,1,0,0,0],"exenames":[{"exename":"setup_T1.exe","reports":1},)"
          R"({"exename":"setup_t2.exe","reports":1}],"exenames_total":2,"test":true,"failures":[],"failure_kinds":[]})",
          R"({"gid":15,"pid":12,"channelid":1,"steps":[0,0,1,0,0,0])", R"("installs_per_hour":[{"hour":")",
          R"(:00:00Z","installs":2}])",  // test builds are not counted
      }) {
    EXPECT_NE(json.strBody.find(pszPart), std::string::npos) << pszPart << "\n" << json.strBody;
  }
  // Eight rows are stored, but the total leaves out the three failures: 8 - 3 = 5, test builds
  // included.
  EXPECT_NE(json.strBody.find(R"({"reports":5,)"), std::string::npos) << json.strBody;  // failures are not steps

  // One day is 86400000 ms, and the first ten characters of the UTC text are the date. Taking it
  // from the clock keeps the reports of this run before \"from\" whenever the test runs.
  const std::string strTomorrow = UtcText(NowMs() + 86400000).substr(0, 10);
  const struct {
    std::string strFilter;
    const char* pszReports;
  } filters[] = {
      {"?gid=15", R"({"reports":1,)"},
      {"?pid=5356&channelid=48", R"({"reports":4,)"},
      {"?channelid=2", R"({"reports":0,)"},
      {"?from=" + strTomorrow, R"({"reports":0,)"},
      {"?to=" + strTomorrow + "&from=2000-01-01", R"({"reports":5,)"},
  };
  for (const auto& f : filters) {
    HttpReply reply = Get("/stats.json" + f.strFilter);
    EXPECT_EQ(reply.nStatus, 200);
    // rfind with position 0 can only match at the start, so this checks that the reply begins with
    // the total. For pid 5356 on channel 48 it is 4: two ordinary reports and two test builds,
    // without the failures.
    EXPECT_EQ(reply.strBody.rfind(f.pszReports, 0), 0u) << f.strFilter << "\n" << reply.strBody;
  }
  // A filter that cannot be read is refused, not ignored, since ignoring it would show figures for
  // a wider selection than was asked for.
  EXPECT_EQ(Get("/stats.json?from=soon").nStatus, 400);
  EXPECT_EQ(Get("/stats?gid=1&gid=2").nStatus, 400);

  HttpReply page = Get("/stats?gid=13");
  ASSERT_EQ(page.nStatus, 200);
  // The page must carry its filter on: the form field keeps 13 and the link to the JSON repeats
  // the query, so both views show the same selection.
  for (const char* pszPart :
       {"<svg", "<rect class=\"h\"", "test builds", "Failed installs: 3 (error 10061: 2, error 4401: 1)",
        "name=\"gid\" value=\"13\"", "href=\"/stats.json?gid=13\""}) {
    EXPECT_NE(page.strBody.find(pszPart), std::string::npos) << pszPart;
  }
  EXPECT_EQ(page.strBody.find("Group 15"), std::string::npos);
  EXPECT_EQ(page.strBody.find("<script"), std::string::npos);
}

TEST_P(DispatcherTest, ProductNamesComeFromTheirFile) {
  ASSERT_EQ(Get(Query(13, 5356, "setup.exe", 0, 48, 1)).nStatus, 200);
  std::string strProducts = (m_dir.Path() / "products.conf").string();
  // The temporary stream is flushed and closed at the end of this statement, so the dispatcher
  // started below finds the whole line. The name contains <, > and & to show that text from this
  // file is escaped like text from reports.
  std::ofstream(strProducts) << "5356 = <Player> & Co\n";
  m_pDispatcher.reset();
  DispatcherOptions opts = Opts("127.0.0.1:0", m_strDb);
  opts.strProductsFile = strProducts;
  std::string strError;
  m_pDispatcher = CStatsDispatcher::Start(opts, strError);
  ASSERT_TRUE(m_pDispatcher) << strError;
  EXPECT_NE(Get("/stats").strBody.find("Product 5356 (&lt;Player&gt; &amp; Co) · Channel 48"), std::string::npos);
  EXPECT_NE(Get("/stats.json").strBody.find(R"("product":"\u003cPlayer\u003e \u0026 Co")"), std::string::npos);
}

TEST_P(DispatcherTest, AReportSentAgainIsStoredOnceAndFailuresCountByKind) {
  // 32 hex digits each. kA is in upper case because the same id is sent again further down in
  // lower case and has to be recognised.
  const std::string kA = "&rid=00112233445566778899AABBCCDDEEFF", kB = "&rid=ffeeddccbbaa99887766554433221100";
  const std::string strFailA = Query(13, 5356, "setup.exe", 6, 48, 7) + "&error=10061&kind=network" + kA;
  // The installer's outbox sends a report again when it heard no answer:
  // the first copy may have been stored all the same.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(strFailA).nStatus, 200);
  // The id is the report's, whatever else it says (the same id in lower case).
  EXPECT_EQ(Get(Query(13, 5356, "setup.exe", 1, 48, 8) + "&rid=00112233445566778899aabbccddeeff").nStatus, 200);
  // A different id and a different kind, so this one is stored beside the first failure. The two
  // reports after it are identical but have no id, so nothing marks them as copies and both must
  // be kept.
  EXPECT_EQ(Get(Query(13, 5356, "setup.exe", 6, 48, 9) + "&error=28&kind=disk-space" + kB).nStatus, 200);
  EXPECT_EQ(Get(Query(13, 5356, "setup.exe", 6, 48, 10) + "&error=0").nStatus, 200);  // an installer without ids
  EXPECT_EQ(Get(Query(13, 5356, "setup.exe", 6, 48, 10) + "&error=0").nStatus, 200);
  // One row for the id of kA, sent four times in all, one for kB and two without an id: 1 + 1 + 2
  // = 4.
  EXPECT_EQ(ReadRows(m_strDb).size(), 4u);
  const std::string json = Get("/stats.json").strBody;
  EXPECT_NE(json.find(R"("failure_kinds":[{"kind":"","reports":2},{"kind":"disk-space","reports":1},)"
                      R"({"kind":"network","reports":1}])"),
            std::string::npos)
      << json;
  EXPECT_NE(Get("/stats").strBody.find("by kind: not given: 2, disk-space: 1, network: 1"), std::string::npos);
  // The summaries the pages read counted each stored report once: the copies
  // the insert skipped are in no count.
  EXPECT_NE(json.find(R"("steps":[0,0,0,0,0,0])"), std::string::npos) << json;  // step 1 repeated an id
  // The largest count comes first; 28 and 10061 have one report each and follow in numeric order.
  // Error 0 is a reported value here and is listed, unlike a report that gives no error.
  EXPECT_NE(json.find(R"("failures":[{"error":0,"reports":2},{"error":28,"reports":1},{"error":10061,"reports":1}])"),
            std::string::npos)
      << json;
}

TEST_P(DispatcherTest, AnOldDatabaseIsMigratedAndKeepsItsRows) {
  // SetUp's database already has the current tables, so the old schema is built in an empty one.
  const std::string strDb = FreshDb();
  if (GetParam() == Backend::Sqlite) {
    // The version 1 layout written out by hand: its CHECK stops at step 5 and there is no column
    // for an error. SQLite keeps the version in user_version, PostgreSQL in a row of
    // schema_migrations.
    ExecSql(strDb,
            "CREATE TABLE reports(id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, peer TEXT NOT NULL,"
            " gid INTEGER NOT NULL, pid INTEGER NOT NULL, exename TEXT NOT NULL,"
            " step INTEGER NOT NULL CHECK(step BETWEEN 0 AND 5), channelid INTEGER NOT NULL, ts INTEGER NOT NULL);"
            "CREATE INDEX reports_funnel ON reports(gid, pid, channelid, step);"
            "INSERT INTO reports VALUES(1, 1000, '10.0.0.1', 13, 5356, 'old.exe', 0, 48, 1),"
            " (2, 2000, '10.0.0.2', 13, 5356, 'old_T3.exe', 1, 48, 2);"
            "PRAGMA user_version=1;");
  } else {
    ExecSql(
        strDb,
        "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_ms BIGINT NOT NULL);"
        "INSERT INTO schema_migrations VALUES(1, 0);"
        "CREATE TABLE reports(id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, received_ms BIGINT NOT NULL,"
        " peer TEXT NOT NULL, gid BIGINT NOT NULL, pid BIGINT NOT NULL, exename BYTEA NOT NULL,"
        " step SMALLINT NOT NULL CONSTRAINT reports_step_check CHECK(step BETWEEN 0 AND 5),"
        " channelid BIGINT NOT NULL, ts BIGINT NOT NULL);"
        "CREATE INDEX reports_funnel ON reports(gid, pid, channelid, step);"
        "INSERT INTO reports(received_ms, peer, gid, pid, exename, step, channelid, ts) VALUES"
        " (1000, '10.0.0.1', 13, 5356, 'old.exe', 0, 48, 1), (2000, '10.0.0.2', 13, 5356, 'old_T3.exe', 1, 48, 2);");
  }
  m_pDispatcher.reset();
  std::string strError;
  m_pDispatcher = CStatsDispatcher::Start(Opts("127.0.0.1:0", strDb), strError);
  ASSERT_TRUE(m_pDispatcher) << strError;
  // Step 6 breaks the old CHECK and error has no old column, so a 200 shows that the constraint
  // was replaced as well as the columns added.
  ASSERT_EQ(Get(Query(13, 5356, "new.exe", 6, 48, 3) + "&error=10060").nStatus, 200);
  std::vector<Row> rows = ReadRows(strDb);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].strExe, "old.exe");
  EXPECT_EQ(rows[0].strPeer, "10.0.0.1");
  EXPECT_FALSE(rows[0].bTest);
  EXPECT_TRUE(rows[1].bTest);  // the tag is read from the names already stored
  EXPECT_EQ(rows[2].nError, 10060);

  // A database from a newer version is left alone.
  m_pDispatcher.reset();
  // 99 stands for a schema later than this program knows. Start must return null with a message
  // instead of migrating or using the tables.
  ExecSql(strDb,
          GetParam() == Backend::Sqlite ? "PRAGMA user_version=99" : "INSERT INTO schema_migrations VALUES(99, 0)");
  EXPECT_FALSE(CStatsDispatcher::Start(Opts("127.0.0.1:0", strDb), strError));
  EXPECT_NE(strError.find("newer version"), std::string::npos) << strError;
}

// The generator names the instances after their backend, so a failing or skipped test shows which
// database it ran on.
INSTANTIATE_TEST_SUITE_P(Db, DispatcherTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return BackendName(info.param); });

TEST(DispatcherStart, RefusesBadOptionsWithAMessage) {
  TempDir dir;
  std::string strDb = (dir.Path() / "r.db").string();
  std::string strError;
  // Stays alive through the loop below, because one case needs a port that is already taken.
  auto pBusy = CStatsDispatcher::Start(Opts("127.0.0.1:0", strDb), strError);
  ASSERT_TRUE(pBusy) << strError;
  const std::string strBusyPort = "127.0.0.1:" + std::to_string(pBusy->Port());

  // Each case breaks one option. 65536 is one above the highest port, and \"::1:80\" is an IPv6
  // address without brackets, where the port cannot be told from the address. The busy-port case
  // uses a database of its own, so that the port is all it can fail on.
  const struct {
    DispatcherOptions opts;
    const char* pszMessagePart;
  } cases[] = {
      {Opts("127.0.0.1", strDb), "expected ADDR:PORT"},
      {Opts("127.0.0.1:", strDb), "expected ADDR:PORT"},
      {Opts(":80", strDb), "expected ADDR:PORT"},
      {Opts("127.0.0.1:65536", strDb), "expected ADDR:PORT"},
      {Opts("127.0.0.1:http", strDb), "expected ADDR:PORT"},
      {Opts("::1:80", strDb), "expected ADDR:PORT"},
      {Opts(strBusyPort, (dir.Path() / "other.db").string()), "cannot listen on"},
      {Opts("127.0.0.1:0", (dir.Path() / "no" / "such" / "dir.db").string()), "cannot open the statistics database"},
      {Opts("127.0.0.1:0", ""), "no statistics database"},
  };
  for (const auto& c : cases) {
    // Cleared each time, so that a message left by the previous case cannot satisfy the check.
    strError.clear();
    EXPECT_FALSE(CStatsDispatcher::Start(c.opts, strError)) << c.opts.strListen;
    EXPECT_NE(strError.find(c.pszMessagePart), std::string::npos) << c.opts.strListen << ": " << strError;
  }

  ExecSql(strDb, "PRAGMA user_version=99");
  pBusy.reset();
  EXPECT_FALSE(CStatsDispatcher::Start(Opts("127.0.0.1:0", strDb), strError));
  EXPECT_NE(strError.find("newer version"), std::string::npos) << strError;
}

}  // namespace
}  // namespace veltroy::stats::test
