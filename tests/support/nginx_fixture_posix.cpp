#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace veltroy::testing {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int nPort = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    nPort = ntohs(a.sin_port);
  ::close(fd);
  return nPort;
}

bool Answers(int nPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(nPort));
  const bool b = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return b;
}

}  // namespace

bool CNginx::Available() { return ::access(kNginx, X_OK) == 0; }

CNginx::CNginx(const std::filesystem::path& root, const std::string& strExtra) {
  char szTemplate[] = "/tmp/veltroy-nginx-XXXXXX";
  if (!::mkdtemp(szTemplate)) return;
  m_dir = szTemplate;
  // A port taken between the probe and nginx's bind: try another.
  for (int nTry = 0; nTry < 5 && m_pid < 0; ++nTry) {
    m_nPort = FreePort();
    const std::string d = m_dir.string();
    {
      std::ofstream conf(m_dir / "nginx.conf");
      if (::geteuid() == 0) conf << "user root;\n";
      // One process, so that killing it cuts every connection at once.
      conf << "master_process off;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
           << "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
           << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
           << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
           << "  scgi_temp_path " << d << "/scgi;\n  server {\n    listen 127.0.0.1:" << m_nPort << ";\n"
           << "    root " << root.string() << ";\n    " << strExtra << "\n  }\n}\n";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string c = (m_dir / "nginx.conf").string();
      ::execl(kNginx, kNginx, "-p", d.c_str(), "-c", c.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      int nStatus = 0;
      if (::waitpid(pid, &nStatus, WNOHANG) == pid) break;  // it ended: the port, or a bad config
      if (Answers(m_nPort)) {
        m_pid = pid;
        break;
      }
      std::this_thread::yield();
    }
    if (m_pid < 0 && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

CNginx::~CNginx() {
  Kill();
  std::error_code ec;
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

std::string CNginx::Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }

void CNginx::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

}  // namespace veltroy::testing
