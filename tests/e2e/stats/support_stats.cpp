/*
 * Supplies temporary directories, child processes and HTTP requests whose waits are bounded by
 * deadlines. ChildProcess puts a program's stdout on a pipe; RunProgram drains it with ReadLine
 * and only then calls Wait, since a child blocked on a full pipe would not exit. CurlGet builds on
 * RunProgram and splits the status code from the body. RawRequest does without curl and uses a
 * socket from ConnectFrom, which lets a test choose the client address.
 */
#include "support_stats.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace veltroy::stats::test {

TempDir::TempDir() {
  std::string strTemplate = (std::filesystem::temp_directory_path() / "veltroy-stats-XXXXXX").string();
  if (!mkdtemp(strTemplate.data())) throw std::runtime_error("mkdtemp failed");
  m_path = strTemplate;
}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

std::string PercentEncode(const std::string& strText) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The type matters: as a signed char, 0xE5 would be negative and c >> 4 would index outside
  // kHex. Unsigned, it gives 14 and 5, hence "%E5".
  for (unsigned char c : strText) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the pipe out of children that other threads fork at the same time; a stray
  // write end there would delay the end of output. The copy made by dup2 does not carry the flag
  // and survives as stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  // The array is built before fork because allocating in the child of a threaded process can
  // deadlock. It points into argv and copies nothing.
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  m_pid = fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    // Signals blocked in the test thread must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execv does not search PATH, so the first argument must be a path.
    execv(args[0], args.data());
    // _exit leaves the parent's copied stdio buffers and exit handlers alone.
    _exit(127);
  }
  // While the parent held this end, read would not report the end of output.
  close(fds[1]);
  m_fdOut = fds[0];
  // A pidfd becomes readable when the process exits, which lets Wait use poll with a deadline. If
  // the call fails, the value is -1 and Wait blocks in waitpid instead.
  m_fdPid = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
}

ChildProcess::~ChildProcess() {
  // Wait sets m_pid to -1 once the child is reaped, so the signal cannot reach a later process
  // with the same number.
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_fdOut >= 0) close(m_fdOut);
  if (m_fdPid >= 0) close(m_fdPid);
}

// One read may bring several lines: from "a\nb" the call returns "a" and keeps "b" pending. An
// unfinished line also stays pending after the deadline, for the next call to complete.
bool ChildProcess::ReadLine(std::string& strLine, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    size_t nl = m_strPending.find('\n');
    if (nl != std::string::npos) {
      strLine = m_strPending.substr(0, nl);
      m_strPending.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{m_fdOut, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check above ends the loop once no
    // time is left.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(m_fdOut, buf, sizeof buf);
    if (n <= 0) {
      // End of output: a last line without a newline still counts.
      if (m_strPending.empty()) return false;
      strLine = std::move(m_strPending);
      m_strPending.clear();
      return true;
    }
    m_strPending.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Signal(int nSignal) {
  if (m_pid > 0) kill(m_pid, nSignal);
}

// After a timeout the child is still owned, so Wait can be called again or the destructor kills
// it. After a success m_pid is cleared and a second call returns -1.
int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (m_pid <= 0) return -1;
  if (m_fdPid >= 0) {
    pollfd pfd{m_fdPid, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(deadline.count())) <= 0) return -1;
  }
  int nStatus = 0;
  if (waitpid(m_pid, &nStatus, 0) != m_pid) return -1;
  m_pid = -1;
  return nStatus;
}

// The 30 s apply to each line, then once more to the exit; a child still running after that is
// killed by the destructor. Each line gets a newline, even a last one that had none.
int RunProgram(const std::vector<std::string>& argv, std::string& strOut) {
  ChildProcess child(argv);
  strOut.clear();
  std::string strLine;
  while (child.ReadLine(strLine, std::chrono::seconds(30))) strOut += strLine + "\n";
  return child.Wait(std::chrono::seconds(30));
}

HttpReply CurlGet(const std::string& strUrl) {
  // -q must come first: it keeps a user's ~/.curlrc out of the test.
  std::string strOut;
  // -g stops curl from expanding brackets and braces in the URL, and -w prints the status code on
  // a line of its own after the body.
  int nStatus = RunProgram(
      {"/usr/bin/curl", "-q", "-s", "-g", "--noproxy", "*", "--max-time", "20", "-w", "\n%{http_code}", strUrl},
      strOut);
  HttpReply reply;
  // Without -f curl exits with 0 on a 404 or 500 too, so only transport failures leave the status
  // at 0.
  if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) return reply;
  // RunProgram added a newline after curl's last line, the status code.
  strOut.pop_back();
  // The last newline is the separator, as the body may have its own: "a\nb\n404" gives body "a\nb"
  // and status 404.
  size_t nl = strOut.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.nStatus = std::atoi(strOut.c_str() + nl + 1);
  reply.strBody = strOut.substr(0, nl);
  return reply;
}

// Binding before connect fixes the source address, and the zero port leaves its number to the
// kernel. The caller closes the descriptor.
int ConnectFrom(uint16_t nPort, const char* pszFrom) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, pszFrom, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The request line comes without its line end, but each extra header must bring its own "\r\n",
// because the blank line that ends the headers follows directly.
HttpReply RawRequest(uint16_t nPort, const std::string& strRequestLine, const std::string& strExtraHeaders,
                     const char* pszFrom) {
  HttpReply reply;
  int fd = ConnectFrom(nPort, pszFrom);
  if (fd < 0) return reply;
  std::string strRequest = strRequestLine + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + strExtraHeaders + "\r\n";
  size_t nSent = 0;
  while (nSent < strRequest.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program.
    ssize_t n = send(fd, strRequest.data() + nSent, strRequest.size() - nSent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse early; read what it said
    nSent += static_cast<size_t>(n);
  }
  std::string strIn;
  // The 20 s cover the whole answer, not each read.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    strIn.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // In "HTTP/1.1 200" the code starts at offset 9 and the text is 12 characters long, hence both
  // numbers.
  if (strIn.rfind("HTTP/1.", 0) == 0 && strIn.size() >= 12) reply.nStatus = std::atoi(strIn.c_str() + 9);
  size_t nBody = strIn.find("\r\n\r\n");
  if (nBody != std::string::npos) reply.strBody = strIn.substr(nBody + 4);
  return reply;
}

// Data that still arrives is read and dropped, since only end of file or an error counts as
// closed. The descriptor stays open for the caller to close.
bool ClosedWithin(int fd, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

}  // namespace veltroy::stats::test
