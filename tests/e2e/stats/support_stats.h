// Helpers of the dispatcher tests: a temporary directory, the curl program as
// the HTTP client, and child processes with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltroy::stats::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

struct HttpReply {
  int nStatus = 0;  // 0 when curl itself failed
  std::string strBody;
};

// Percent-encodes every byte that is not unreserved in a URL.
std::string PercentEncode(const std::string& strText);

// GET through curl, no proxy, no ~/.curlrc.
HttpReply CurlGet(const std::string& strUrl);

// A TCP connection to 127.0.0.1:nPort from the loopback address pszFrom
// (127.0.0.2, ... count as other clients); -1 when it cannot connect.
int ConnectFrom(uint16_t nPort, const char* pszFrom = "127.0.0.1");
// One request with "Connection: close" over a socket of our own; the status is 0 when
// the server closed without an answer. Waits at most 20 s.
HttpReply RawRequest(uint16_t nPort, const std::string& strRequestLine, const std::string& strExtraHeaders = "",
                     const char* pszFrom = "127.0.0.1");
// Whether the server closes fd (end of file or reset) within the deadline.
bool ClosedWithin(int fd, std::chrono::milliseconds deadline);

// A child process with its stdout on a pipe.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of stdout without its newline; false on end of file or after the deadline.
  bool ReadLine(std::string& strLine, std::chrono::milliseconds deadline);
  void Signal(int nSignal);
  // Exit status as from waitpid; -1 after the deadline.
  int Wait(std::chrono::milliseconds deadline);

 private:
  pid_t m_pid = -1;
  int m_fdOut = -1;
  int m_fdPid = -1;
  std::string m_strPending;
};

// Runs a program to its end and returns its exit status (waitpid form) and stdout.
int RunProgram(const std::vector<std::string>& argv, std::string& strOut);

}  // namespace veltroy::stats::test
