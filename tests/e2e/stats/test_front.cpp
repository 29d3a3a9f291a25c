// The HTTP front under abuse: idle and slow connections, one client with too
// many connections, oversized requests and bodies. No report is lost or
// delayed behind them, and nothing they send is stored.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "stats/stats_dispatcher.h"
#include "support/loop_wait.h"
#include "support_db.h"
#include "support_stats.h"

namespace veltroy::stats::test {
namespace {

using veltroy::testing::CFd;

// The tests here start a dispatcher on loopback with a database in a temporary directory,
// misbehave over raw sockets, and then judge it by the status of ordinary reports, the rows in the
// database or the closing of the connection. Start() has to run first, since Port() reads the
// dispatcher it creates. kReport stops right after "ts=", so a test appends a number and the HTTP
// version to get a full request line.
const std::string kReport = "GET /dispatcher/?action=install&gid=13&pid=1&exename=a.exe&step=0&channelid=1&ts=";

class FrontTest : public ::testing::Test {
 protected:
  void Start(unsigned nMaxPerClient = 256, unsigned nIdleTimeoutS = 10) {
    m_strDb = (m_dir.Path() / "r.db").string();
    DispatcherOptions opts;
    // Port 0 lets the system pick a free port, which Port() then reports.
    opts.strListen = "127.0.0.1:0";
    opts.strDb = m_strDb;
    opts.nMaxPerClient = nMaxPerClient;
    opts.nIdleTimeoutS = nIdleTimeoutS;
    std::string strError;
    m_pDispatcher = CStatsDispatcher::Start(opts, strError);
    ASSERT_TRUE(m_pDispatcher) << strError;
  }
  uint16_t Port() const { return m_pDispatcher->Port(); }

  // Members are destroyed in reverse order, so the dispatcher goes before the directory that holds
  // its database.
  TempDir m_dir;
  std::string m_strDb;
  std::unique_ptr<CStatsDispatcher> m_pDispatcher;
};

TEST_F(FrontTest, IdleAndSlowConnectionsHoldNoWorker) {
  Start();
  std::vector<CFd> held;
  for (int i = 0; i < 200; ++i) {
    CFd fd(ConnectFrom(Port(), i % 2 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_GE(fd.Get(), 0);
    if (i % 4 == 0) {
      // Slow: a request line begun and never finished.
      const char kPart[] = "GET /dispatcher/?action=ins";
      // The size leaves out the terminating NUL, and MSG_NOSIGNAL turns a write to a closed peer
      // into an error instead of a SIGPIPE that would end the test program.
      ASSERT_GT(send(fd.Get(), kPart, sizeof kPart - 1, MSG_NOSIGNAL), 0);
    }
    held.push_back(std::move(fd));
  }
  for (int i = 0; i < 20; ++i) {
    HttpReply reply = RawRequest(Port(), kReport + std::to_string(i) + " HTTP/1.1");
    EXPECT_EQ(reply.nStatus, 200) << i;
  }
  EXPECT_EQ(ReadRows(m_strDb).size(), 20u);
}

TEST_F(FrontTest, IdleConnectionsAreClosedAfterTheTimeout) {
  Start(256, 1);
  CFd idle(ConnectFrom(Port()));
  CFd slow(ConnectFrom(Port()));
  // The 25 bytes end inside a header name, so this request never becomes complete.
  ASSERT_GT(send(slow.Get(), "GET /stats HTTP/1.1\r\nHost", 25, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(ClosedWithin(idle.Get(), std::chrono::seconds(20)));
  EXPECT_TRUE(ClosedWithin(slow.Get(), std::chrono::seconds(20)));
}

TEST_F(FrontTest, OneClientCannotTakeEveryConnection) {
  Start(4);
  std::vector<CFd> held;
  for (int i = 0; i < 4; ++i) held.emplace_back(ConnectFrom(Port(), "127.0.0.2"));
  // The fifth from that address is closed at once; another address is served.
  CFd extra(ConnectFrom(Port(), "127.0.0.2"));
  ASSERT_GE(extra.Get(), 0);
  EXPECT_TRUE(ClosedWithin(extra.Get(), std::chrono::seconds(20)));
  EXPECT_EQ(RawRequest(Port(), kReport + "1 HTTP/1.1", "", "127.0.0.4").nStatus, 200);
  EXPECT_EQ(ReadRows(m_strDb).size(), 1u);

  // The connections are counted across every polling thread and given back
  // as they close: the address is served again, and held to 4 again.
  held.clear();
  extra = CFd();
  int nStatus = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       nStatus != 200 && std::chrono::steady_clock::now() < end;) {
    nStatus = RawRequest(Port(), kReport + "2 HTTP/1.1", "", "127.0.0.2").nStatus;  // 0 while the closes are unseen
  }
  EXPECT_EQ(nStatus, 200);
  for (int i = 0; i < 4; ++i) held.emplace_back(ConnectFrom(Port(), "127.0.0.2"));
  CFd fifth(ConnectFrom(Port(), "127.0.0.2"));
  ASSERT_GE(fifth.Get(), 0);
  EXPECT_TRUE(ClosedWithin(fifth.Get(), std::chrono::seconds(20)));
}

TEST_F(FrontTest, OversizedRequestsAndBodiesAreRefused) {
  Start();
  // The two body cases carry the blank line that ends the headers, and the body after it, inside
  // strHeaders.
  const struct {
    const char* pszWhat;
    std::string strLine, strHeaders;
  } cases[] = {
      {"huge header", kReport + "1 HTTP/1.1", "X-Filler: " + std::string(64 * 1024, 'x') + "\r\n"},
      {"many headers", kReport + "2 HTTP/1.1",
       [] {
         std::string s;
         // These come to about 23 kB, far less than the 64 KiB of the huge header, so this case is
         // about the number of headers.
         for (int i = 0; i < 2000; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
         return s;
       }()},
      {"huge query", kReport + "3&pad=" + std::string(64 * 1024, 'p') + " HTTP/1.1", ""},
      {"a body", kReport + "4 HTTP/1.1", "Content-Length: 5\r\n\r\nhello"},
      {"a chunked body", kReport + "5 HTTP/1.1", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"},
  };
  for (const auto& c : cases) {
    HttpReply reply = RawRequest(Port(), c.strLine, c.strHeaders);
    EXPECT_NE(reply.nStatus, 200) << c.pszWhat;
  }
  EXPECT_EQ(RawRequest(Port(), "POST /dispatcher/ HTTP/1.1").nStatus, 405);
  EXPECT_EQ(RawRequest(Port(), "HEAD /stats HTTP/1.1").nStatus, 200);
  // This has to come before the last request, which is a valid report and does store a row.
  EXPECT_TRUE(ReadRows(m_strDb).empty());
  EXPECT_EQ(RawRequest(Port(), kReport + "6 HTTP/1.1").nStatus, 200);  // and the server lives on
}

}  // namespace
}  // namespace veltroy::stats::test
