/*
 * Runs a private PostgreSQL server for tests and hands out databases in it as URIs. Start finds
 * the installed binaries, makes a temporary directory, runs initdb there, picks a port and calls
 * Restart; nullptr comes back with a reason when a step fails. Server programs go through Run,
 * which switches user when the test is root, while SQL goes through libpq in Sql. Directory and
 * port are settled in Start, so Stop and Restart work on the same data and earlier URIs keep
 * pointing at it. SharedPgCluster keeps one cluster for the whole process.
 */
#include "support_pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace veltroy::stats::test {

namespace {

std::string FindPgBin() {
  std::error_code ec;
  std::string strBest;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::filesystem::path bin = entry.path() / "bin";
    if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl")) {
      if (bin.string() > strBest) strBest = bin.string();
    }
  }
  return strBest;
}

// Binding with port 0 lets the kernel choose a port, which getsockname reads back in network byte
// order. The socket is closed so that the server can bind the port; the result is 0 when either
// call fails.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof addr;
  int nPort = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0) {
    nPort = ntohs(addr.sin_port);
  }
  close(fd);
  return nPort;
}

}  // namespace

bool PgCluster::Run(const std::vector<std::string>& args, std::string& strOut) {
  std::vector<std::string> argv;
  if (m_bRunUser) argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  int nStatus = RunProgram(argv, strOut);
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

std::unique_ptr<PgCluster> PgCluster::Start(std::string& strWhyNot) {
  std::unique_ptr<PgCluster> p(new PgCluster);
  p->m_strBin = FindPgBin();
  if (p->m_strBin.empty()) {
    strWhyNot = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; scripts/bootstrap installs it)";
    return nullptr;
  }
  passwd* pw = nullptr;
  if (geteuid() == 0) {
    pw = getpwnam("postgres");
    if (!pw || access("/usr/sbin/runuser", X_OK) != 0) {
      strWhyNot = "running as root without a postgres system user (or runuser): PostgreSQL refuses to run as root";
      return nullptr;
    }
    p->m_bRunUser = true;
  }
  std::string strTemplate = (std::filesystem::temp_directory_path() / "veltroy-pg-XXXXXX").string();
  if (!mkdtemp(strTemplate.data())) {
    strWhyNot = "cannot create a temporary directory";
    return nullptr;
  }
  // Set only once the directory exists: from here on an early return destroys p, and the
  // destructor removes the directory. On the returns above m_strDir is still empty and nothing is
  // removed.
  p->m_strDir = strTemplate;
  if (pw && chown(p->m_strDir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    strWhyNot = "cannot hand the temporary directory to the postgres user";
    return nullptr;
  }
  std::string strOut;
  if (!p->Run({p->m_strBin + "/initdb", "-D", p->m_strDir + "/data", "-A", "trust", "-U", "postgres", "-E", "UTF8",
               "--no-sync", "--locale=C"},
              strOut)) {
    strWhyNot = "initdb failed: " + strOut;
    return nullptr;
  }
  p->m_nPort = FreePort();
  if (!p->Restart()) {
    strWhyNot = "the PostgreSQL server did not start";
    return nullptr;
  }
  return p;
}

PgCluster::~PgCluster() {
  if (m_bRunning) Stop();
  if (!m_strDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_strDir, ec);
  }
}

bool PgCluster::Restart() {
  std::string strOut;
  // -w waits up to 60 s until the server accepts connections, so callers may connect at once. -l
  // gives the server a log file instead of the stdout it would inherit from pg_ctl, and -k puts
  // its Unix socket in our own directory.
  m_bRunning = Run(
      {m_strBin + "/pg_ctl", "-D", m_strDir + "/data", "-l", m_strDir + "/server.log", "-w", "-t", "60", "-o",
       "-p " + std::to_string(m_nPort) + " -k " + m_strDir + " -c listen_addresses=127.0.0.1 -c max_connections=200",
       "start"},
      strOut);
  return m_bRunning;
}

bool PgCluster::Stop() {
  std::string strOut;
  bool bOk = Run({m_strBin + "/pg_ctl", "-D", m_strDir + "/data", "-w", "-t", "60", "-m", "fast", "stop"}, strOut);
  if (bOk) m_bRunning = false;
  return bOk;
}

// The names go unquoted into both SQL and pg_hba.conf, so they must be plain lower-case
// identifiers, and the password must hold no single quote. Roles and databases belong to the
// cluster, but a schema is altered from inside its own database.
bool PgCluster::RequirePassword(const std::string& strRole, const std::string& strPassword,
                                const std::string& strDatabase) {
  const std::string strAdmin = "postgresql://postgres@127.0.0.1:" + std::to_string(m_nPort) + "/";
  Sql(strAdmin + "postgres", "CREATE ROLE " + strRole + " LOGIN PASSWORD '" + strPassword + "'");
  Sql(strAdmin + "postgres", "ALTER DATABASE " + strDatabase + " OWNER TO " + strRole);
  Sql(strAdmin + strDatabase, "ALTER SCHEMA public OWNER TO " + strRole);
  // The role's line goes first: the rest of the cluster stays on trust.
  const std::string strHba = m_strDir + "/data/pg_hba.conf";
  std::string strOld;
  {
    std::ifstream in(strHba);
    strOld.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // PostgreSQL uses the first pg_hba.conf line that matches, so a line after the trust entries
  // would have no effect. The temporary stream closes at the end of this statement, before the
  // reload is requested; truncating in place keeps the file's owner.
  std::ofstream(strHba, std::ios::trunc) << "host all " << strRole << " 127.0.0.1/32 scram-sha-256\n" << strOld;
  Sql(strAdmin + "postgres", "SELECT pg_reload_conf()");
  // The postmaster reads the file on its next turn: wait (deadline) until a
  // connection without the password is refused.
  const std::string strNoPassword =
      "postgresql://" + strRole + "@127.0.0.1:" + std::to_string(m_nPort) + "/" + strDatabase;
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < tEnd) {
    // The passfile that does not exist keeps a password in ~/.pgpass from being used for this
    // probe. While the trust line still applies the connection succeeds and the loop tries again.
    PGconn* pConn = PQconnectdb((strNoPassword + "?passfile=/nonexistent").c_str());
    const bool bRefused = PQstatus(pConn) != CONNECTION_OK;
    PQfinish(pConn);
    if (bRefused) return true;
  }
  return false;
}

std::string PgCluster::NewDatabase() {
  std::string strName = "t" + std::to_string(++m_nDatabases);
  std::string strBase = "postgresql://postgres@127.0.0.1:" + std::to_string(m_nPort) + "/";
  Sql(strBase + "postgres", "CREATE DATABASE " + strName);
  return strBase + strName;
}

// A failure is recorded without ending the test, and the caller gets an empty string. The value is
// copied out before PQclear frees the result, and PQfinish is due even for a connection that
// failed.
std::string PgCluster::Sql(const std::string& strUri, const std::string& strSql) {
  PGconn* pConn = PQconnectdb(strUri.c_str());
  std::string strValue;
  if (PQstatus(pConn) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(pConn);
  } else {
    PGresult* pRes = PQexec(pConn, strSql.c_str());
    ExecStatusType st = PQresultStatus(pRes);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      ADD_FAILURE() << strSql << ": " << PQerrorMessage(pConn);
    } else if (st == PGRES_TUPLES_OK && PQntuples(pRes) > 0) {
      strValue = PQgetvalue(pRes, 0, 0);
    }
    PQclear(pRes);
  }
  PQfinish(pConn);
  return strValue;
}

PgCluster* SharedPgCluster(std::string& strWhyNot) {
  static std::string s_strWhyNot;
  // Start runs once, on the first call. A failure is kept too: later calls return nullptr with the
  // same reason instead of trying initdb again.
  static std::unique_ptr<PgCluster> s_pCluster = PgCluster::Start(s_strWhyNot);
  strWhyNot = s_strWhyNot;
  return s_pCluster.get();
}

DispatcherOptions PgDispatcherOptions(PgCluster& cluster) {
  DispatcherOptions opts;
  opts.strListen = "127.0.0.1:0";
  opts.strDb = cluster.NewDatabase();
  return opts;
}

}  // namespace veltroy::stats::test
