// Helpers of the install end-to-end tests: child processes with captured
// output and deadlines, a scripted fake installation server on a loopback
// port, waiting for a file, and an independent reader of filelist.dat.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltroy::e2e {

constexpr uint16_t kInstallPort = VELTROY_E2E_INSTALL_PORT;  // the test installer's servers
constexpr uint16_t kStatsPort = VELTROY_E2E_STATS_PORT;      // its statistics dispatcher

std::string BuildDir();

struct RunResult {
  int nExit = -1;  // exit status, or -1 when killed at the deadline
  std::string strStdout, strStderr;
};

// Runs argv[0] with the environment of this process; output captured.
RunResult RunProcess(const std::vector<std::string>& argv, int nDeadlineMs);

// Runs argv[0] on a pseudo terminal (stdin, stdout and stderr), typing
// strInput at once; returns what appeared on the terminal.
RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& strInput, int nDeadlineMs);

// A child that keeps running: veltroy-server.
class CChild {
 public:
  ~CChild();
  // Starts it and waits until every line in waitLines appeared on stdout;
  // false (with Output()) when it exited first or the deadline passed.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& waitLines, int nDeadlineMs);
  // SIGTERM, then the exit within the deadline (SIGKILL after it).
  int Stop(int nDeadlineMs = 10000);
  // SIGKILL: gone at once, as a crashed or powered-off server.
  void Kill();
  pid_t Pid() const { return m_pid; }
  const std::string& Output() const { return m_strOut; }
  // Sends a signal to the running child; false (and nothing sent) when there
  // is none, so that a failed start never signals every process (pid -1).
  bool Signal(int nSignal) const;

 private:
  pid_t m_pid = -1;
  int m_outFd = -1;
  std::string m_strOut;
};

// A fake installation server on 127.0.0.1:kInstallPort for one connection:
// it reads the client's opening frame, then writes what the script returns
// for each frame the client sends (the opening frame first).
class CFakeServer {
 public:
  using Script = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& frame)>;
  // false when the port is busy.
  bool Start(Script script);
  ~CFakeServer();
  int Frames() const { return m_nFrames; }

 private:
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
  int m_nFrames = 0;
};

// The accepting opening frame (88 bytes) and a refusing one (274 bytes).
std::vector<uint8_t> AcceptFrame();
std::vector<uint8_t> RefuseFrame();
// One single-frame reply message with id nMsgId carrying body.
std::vector<uint8_t> ReplyMessage(uint32_t nMsgId, const std::vector<uint8_t>& body);
// The same reply split into frames of at most nFrameBody message bytes.
std::vector<uint8_t> ReplyFrames(uint32_t nMsgId, const std::vector<uint8_t>& body, size_t nFrameBody);
// The message id of a message frame the client sent, 0 for control frames.
uint32_t MessageIdOf(const std::vector<uint8_t>& frame);

// veltroy-server serving the tree strRelease as group 13, product 5356 on
// 127.0.0.1:nPort, with its dispatcher on kStatsPort recording into
// strStatsDb; then extra.
std::vector<std::string> ServerArgs(uint16_t nPort, const std::string& strRelease, const std::string& strStatsDb,
                                    const std::vector<std::string>& extra);

// Waits until strPath exists (it was created or renamed into place).
bool WaitForFile(const std::string& strPath, int nDeadlineMs);
// Waits (deadline, woken by inotify) until the file holds the text.
bool WaitForText(const std::string& strPath, const std::string& strText, int nDeadlineMs);

std::optional<std::string> ReadFile(const std::string& strPath);
bool WriteFile(const std::string& strPath, const std::string& strData);

struct ListedFile {
  std::string strName;
  std::vector<uint8_t> listBytes;
  uint32_t nListValue = 0;
};
struct DecodedFileList {
  bool bDigestOk = false;
  std::vector<ListedFile> entries;
};
// Reads filelist.dat with the documented constants E = 17, M = 65521.
std::optional<DecodedFileList> DecodeFileList(const std::string& strPath);

// The steps the dispatcher recorded, in arrival order.
std::vector<int> RecordedSteps(const std::string& strDb);

}  // namespace veltroy::e2e
