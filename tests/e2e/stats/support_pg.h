// A throw-away PostgreSQL cluster for the dispatcher's tests: initdb in a
// temporary directory, the server on a free loopback port, removed at the
// end. PostgreSQL refuses to run as root, so as root the cluster belongs to
// the postgres system user (runuser); otherwise to the user running the test.
#pragma once

#include <memory>
#include <string>

#include "stats/stats_dispatcher.h"
#include "support_stats.h"

namespace veltroy::stats::test {

class PgCluster {
 public:
  // A running cluster, or nullptr and the reason it cannot run here.
  static std::unique_ptr<PgCluster> Start(std::string& strWhyNot);
  ~PgCluster();  // stops the server, removes the directory
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A new, empty database of this cluster, as a postgresql:// URI.
  std::string NewDatabase();
  bool Stop();     // fast shutdown: connections are cut
  bool Restart();  // starts again on the same port
  int Port() const { return m_nPort; }
  // A login role that must give its password (scram-sha-256 over TCP) and
  // owns the database; true once the server asks new connections for it.
  bool RequirePassword(const std::string& strRole, const std::string& strPassword, const std::string& strDatabase);
  // Runs SQL in a database (by URI); the first value of the first row, or "" (and a failure) on error.
  static std::string Sql(const std::string& strUri, const std::string& strSql);

 private:
  PgCluster() = default;
  bool Run(const std::vector<std::string>& args, std::string& strOut);
  std::string m_strBin, m_strDir;
  bool m_bRunUser = false;
  int m_nPort = 0;
  int m_nDatabases = 0;
  bool m_bRunning = false;
};

// The PostgreSQL cluster shared by every test of the program, started on first use.
PgCluster* SharedPgCluster(std::string& strWhyNot);

// Options of a dispatcher on a new database of cluster (opts.strDb),
// listening on a free loopback port.
DispatcherOptions PgDispatcherOptions(PgCluster& cluster);

}  // namespace veltroy::stats::test
