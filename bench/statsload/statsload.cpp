// veltroy-statsload: many keep-alive clients sending step reports to a
// dispatcher (or to nginx answering the same path), and what came back.
//
//   veltroy-statsload --port P [--clients 64] [--reports 20000 | --seconds S]
//       [--gid G] [--idle N] [--log FILE] [--verify DB]
//
// --idle N holds N more connections from 127.0.0.2 during the run, half of
// them silent and half stuck in the middle of a request line.
// --verify DB (a SQLite file or a postgresql:// URI) checks afterwards that
// every report answered 200 is stored and that no other report of group G is.
// The last line is machine-readable:
//   statsload-result ok=N unavailable=N other=N errors=N seconds=S rate=R p50_ms=A p99_ms=B max_ms=C [lost=L extra=E]
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(uint16_t nPort, const char* pszFrom) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, pszFrom, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int nYes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nYes, sizeof nYes);
  // A peer that stays silent for 30 seconds makes recv fail, so a client thread can't hang forever
  // on one answer.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The local port is left at 0, so the kernel picks a free one; only the source address is fixed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive connection; reconnects when the server closes it.
class CClient {
 public:
  explicit CClient(uint16_t nPort) : m_nPort(nPort) {}
  ~CClient() {
    if (m_fd >= 0) close(m_fd);
  }
  // The destructor closes m_fd, so a copy would close the same descriptor twice.
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  // The status, or 0 on a transport error.
  int Get(const std::string& strPath) {
    // Two tries at most, and a refused connection ends them at once. The second try sends the same
    // path again, so a report whose answer got lost can reach the server twice with the same ts.
    for (int nTry = 0; nTry < 2; ++nTry) {
      if (m_fd < 0) m_fd = Connect(m_nPort, "127.0.0.1");
      if (m_fd < 0) return 0;
      std::string strReq = "GET " + strPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: statsload\r\n\r\n";
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole run. A short send counts as a failure too.
      if (send(m_fd, strReq.data(), strReq.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strReq.size())) {
        int nStatus = ReadResponse();
        if (nStatus > 0) return nStatus;
      }
      // Closed under us (the keep-alive ended): once more on a new connection.
      close(m_fd);
      m_fd = -1;
      // Bytes of a half-read answer must not be taken for the start of the next connection's first
      // answer.
      m_strIn.clear();
    }
    return 0;
  }

 private:
  // Reads one response from m_strIn, filling it as needed, and returns its status, or 0 if the
  // stream ends, times out or doesn't start like HTTP/1.x. The body is waited for but thrown away.
  int ReadResponse() {
    size_t nHead;
    while ((nHead = m_strIn.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    std::string strHead = m_strIn.substr(0, nHead);
    if (strHead.rfind("HTTP/1.", 0) != 0 || strHead.size() < 12) return 0;
    // In "HTTP/1.1 200" the status starts at offset 9 and ends at 12, hence the length check
    // before.
    int nStatus = std::atoi(strHead.c_str() + 9);
    std::string strLower = strHead;
    std::transform(strLower.begin(), strLower.end(), strLower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Without a Content-Length, as in a 204, the response is taken to end at the blank line.
    size_t nBody = 0;
    size_t nPos = strLower.find("\r\ncontent-length:");
    if (nPos != std::string::npos) nBody = std::strtoul(strLower.c_str() + nPos + 17, nullptr, 10);
    bool bClose = strLower.find("\r\nconnection: close") != std::string::npos;
    while (m_strIn.size() < nHead + 4 + nBody) {
      if (!Fill()) return 0;
    }
    // Removes just this response, so that the next search for a header end starts at the next one.
    m_strIn.erase(0, nHead + 4 + nBody);
    // Closing now lets the next Get connect afresh without spending a try on a dead connection.
    if (bClose) {
      close(m_fd);
      m_fd = -1;
      m_strIn.clear();
    }
    return nStatus;
  }
  bool Fill() {
    char buf[8192];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    // End of stream (0) and an error or timeout (-1) are treated alike.
    if (n <= 0) return false;
    m_strIn.append(buf, static_cast<size_t>(n));
    return true;
  }
  uint16_t m_nPort;
  int m_fd = -1;
  // Bytes received but not yet consumed; they belong to the current connection and are cleared
  // whenever it is closed.
  std::string m_strIn;
};

// The ts values of the reports of group nGid in the database.
bool StoredTs(const std::string& strDb, unsigned nGid, std::set<uint32_t>& ts, std::string& strError) {
  const std::string strSql = "SELECT ts FROM reports WHERE gid = " + std::to_string(nGid);
  if (strDb.rfind("postgres", 0) == 0) {
    PGconn* pConn = PQconnectdb(strDb.c_str());
    // A failed connection needs no check of its own: PQexec then gives a result whose status isn't
    // PGRES_TUPLES_OK, and the message is copied before PQfinish frees it.
    PGresult* pRes = PQexec(pConn, strSql.c_str());
    bool bOk = PQresultStatus(pRes) == PGRES_TUPLES_OK;
    if (!bOk) strError = PQerrorMessage(pConn);
    for (int i = 0; bOk && i < PQntuples(pRes); ++i) {
      ts.insert(static_cast<uint32_t>(std::stoul(PQgetvalue(pRes, i, 0))));
    }
    PQclear(pRes);
    PQfinish(pConn);
    return bOk;
  }
  sqlite3* pDb = nullptr;
  sqlite3_stmt* p = nullptr;
  // Read-only, so a mistyped path is an error and doesn't create an empty database.
  bool bOk = sqlite3_open_v2(strDb.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &p, nullptr) == SQLITE_OK;
  while (bOk && sqlite3_step(p) == SQLITE_ROW) ts.insert(static_cast<uint32_t>(sqlite3_column_int64(p, 0)));
  if (!bOk) strError = sqlite3_errmsg(pDb);
  // The statement goes first, since sqlite3_close refuses a connection that still has one;
  // finalizing null does nothing.
  sqlite3_finalize(p);
  sqlite3_close(pDb);
  return bOk;
}

// Picks the sample at rank q * size without a full sort, which reorders v. With 200 samples and q
// = 0.99, k is 198, the second largest; the min keeps q = 1 inside the vector.
double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"veltroy-statsload: keep-alive clients sending step reports"};
  unsigned nPort = 0, nClients = 64, nReports = 20000, nIdle = 0, nGid = 1000;
  double dSeconds = 0;
  std::string strLog, strVerify;
  app.add_option("--port", nPort, "port on 127.0.0.1")->required();
  app.add_option("--clients", nClients, "concurrent keep-alive clients");
  app.add_option("--reports", nReports, "reports in all");
  app.add_option("--seconds", dSeconds, "send for this long instead of a number of reports");
  app.add_option("--gid", nGid, "group id of this run's reports");
  app.add_option("--idle", nIdle, "connections held open from 127.0.0.2 during the run");
  app.add_option("--log", strLog, "file for the ts of every report answered 200");
  app.add_option("--verify", strVerify, "database to check afterwards (file or postgresql:// URI)");
  CLI11_PARSE(app, argc, argv);

  std::vector<int> held;
  for (unsigned i = 0; i < nIdle; ++i) {
    int fd = Connect(static_cast<uint16_t>(nPort), "127.0.0.2");
    if (fd < 0) {
      std::fprintf(stderr, "statsload: idle connection %u failed\n", i);
      break;
    }
    // Odd connections send an unfinished request line, even ones nothing.
    if (i % 2) send(fd, "GET /dispatcher/?action=ins", 27, MSG_NOSIGNAL);
    held.push_back(fd);
  }

  std::atomic<uint32_t> nNext{0};
  std::atomic<uint64_t> nOk{0}, n503{0}, nOther{0}, nErrors{0};
  std::mutex mutex;
  std::vector<uint32_t> okTs;
  std::vector<double> latencies;
  const auto start = Clock::now();
  const auto stopAt = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < nClients; ++c) {
    threads.emplace_back([&] {
      CClient client(static_cast<uint16_t>(nPort));
      std::vector<uint32_t> myOk;
      std::vector<double> myLat;
      for (;;) {
        if (dSeconds > 0 && Clock::now() >= stopAt) break;
        // The shared counter gives each report a unique ts. In count mode every client draws one
        // number past the end before it stops, so 20000 reports with 64 clients leave it at 20064.
        uint32_t nTs = nNext++;
        if (dSeconds <= 0 && nTs >= nReports) break;
        std::string strPath = "/dispatcher/?action=install&gid=" + std::to_string(nGid) +
                              "&pid=5356&exename=setup_P5356.exe&step=" + std::to_string(nTs % 6) +
                              "&channelid=48&ts=" + std::to_string(nTs);
        // The time includes connecting and a retry, and failed requests are recorded as well.
        auto t0 = Clock::now();
        int nStatus = client.Get(strPath);
        myLat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (nStatus == 200 || nStatus == 204) {
          ++nOk;
          myOk.push_back(nTs);
        } else if (nStatus == 503) {
          ++n503;
        } else if (nStatus == 0) {
          ++nErrors;
        } else {
          ++nOther;
        }
      }
      // Results are merged once per thread, so the clients don't contend for the lock while
      // sending.
      std::lock_guard lock(mutex);
      okTs.insert(okTs.end(), myOk.begin(), myOk.end());
      latencies.insert(latencies.end(), myLat.begin(), myLat.end());
    });
  }
  // After the joins, okTs and latencies can be read without the mutex.
  for (std::thread& t : threads) t.join();
  const double dSecs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : held) close(fd);

  if (!strLog.empty()) {
    std::ofstream out(strLog);
    for (uint32_t n : okTs) out << n << "\n";
  }
  double dMax = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  std::printf(
      "statsload-result ok=%llu unavailable=%llu other=%llu errors=%llu seconds=%.3f rate=%.0f p50_ms=%.2f "
      "p99_ms=%.2f max_ms=%.2f",
      static_cast<unsigned long long>(nOk.load()), static_cast<unsigned long long>(n503.load()),
      static_cast<unsigned long long>(nOther.load()), static_cast<unsigned long long>(nErrors.load()), dSecs,
      static_cast<double>(nOk.load()) / dSecs, Percentile(latencies, 0.5), Percentile(latencies, 0.99), dMax);
  if (!strVerify.empty()) {
    std::set<uint32_t> stored;
    std::string strError;
    if (!StoredTs(strVerify, nGid, stored, strError)) {
      std::printf("\n");
      std::fprintf(stderr, "statsload: cannot read %s: %s\n", strVerify.c_str(), strError.c_str());
      return 1;
    }
    // With ok {0,1,2} and stored {1,2,5}, 0 is lost and 5 is extra. Since ts restarts at 0 in each
    // run, the group must hold no rows from an earlier one.
    std::set<uint32_t> ok(okTs.begin(), okTs.end());
    size_t nLost = 0, nExtra = 0;
    for (uint32_t n : ok) nLost += stored.count(n) ? 0 : 1;
    for (uint32_t n : stored) nExtra += ok.count(n) ? 0 : 1;
    std::printf(" lost=%zu extra=%zu", nLost, nExtra);
  }
  std::printf("\n");
  return 0;
}
