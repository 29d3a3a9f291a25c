// Debian's nginx as a static HTTP server on a loopback port, with a config
// the test writes: the mirrors of the mirror tests. Skips (Available false)
// where nginx is not installed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace veltroy::testing {

class CNginx {
 public:
  // Serves strRoot at http://127.0.0.1:PORT/; extra goes into the server
  // block as it is (say, "limit_rate 200;").
  CNginx(const std::filesystem::path& root, const std::string& strExtra = "");
  ~CNginx();
  CNginx(const CNginx&) = delete;
  CNginx& operator=(const CNginx&) = delete;

  static bool Available();
  // True once it answers on its port (waits with a deadline).
  bool Running() const { return m_pid > 0; }
  std::string Url() const;
  // Ends it at once (SIGKILL): connections in flight are cut.
  void Kill();

 private:
  std::filesystem::path m_dir;
  pid_t m_pid = -1;
  int m_nPort = 0;
};

}  // namespace veltroy::testing
