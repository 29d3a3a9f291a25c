// Test helpers for veltroy-server: a temporary release tree, the server as a
// child process on a loopback port, and a raw protocol client.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace veltroy::test {

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return m_path; }
  // Writes a file (parents created) and returns its path.
  std::filesystem::path Write(const std::string& strRel, const std::string& strContent) const;

 private:
  std::filesystem::path m_path;
};

// Bytes that compress well, and bytes that do not.
std::string Compressible(size_t n);
std::string Random(size_t n, uint32_t nSeed);

// A small release: a compressible file, an incompressible one, an empty
// one, and a Chinese name in a sub-directory.
struct Release {
  TempDir dir;
  std::map<std::string, std::string> files;  // wire label (UTF-8) -> content
  Release() {
    Add("Game.exe", "$ROOT$\\Game.exe", Compressible(150000));
    Add("data/blob.bin", "$ROOT$\\data\\blob.bin", Random(70000, 7));
    Add("data/empty.dat", "$ROOT$\\data\\empty.dat", "");
    Add("Plugins/配置.ini", "$ROOT$\\Plugins\\配置.ini", Compressible(700));
  }
  void Add(const std::string& strRel, const std::string& strLabel, const std::string& strContent) {
    dir.Write("tree/" + strRel, strContent);
    files[strLabel] = strContent;
  }
  std::string Tree() const { return (dir.Path() / "tree").string(); }
  std::filesystem::path Log() const { return dir.Path() / "server.log"; }
};

// The quick form's arguments for rel's tree on a free loopback port.
std::vector<std::string> QuickArgs(const Release& rel, std::vector<std::string> extra = {});

// veltroy-server as a child process. stderr goes to a file.
class ServerProcess {
 public:
  ~ServerProcess();
  // Starts the server with args and waits (deadline) for its first
  // "listening on" line. false if it exited first; ExitCode then holds why.
  bool Start(const std::vector<std::string>& args, const std::filesystem::path& logFile);
  uint16_t Port() const { return m_nPort; }
  // Sends SIGTERM and waits for the exit (deadline). Returns the exit code,
  // or -1 when it had to be killed.
  int Stop();
  // A lower descriptor limit (RLIMIT_NOFILE) for the next Start.
  void LimitDescriptors(unsigned nFiles) { m_nMaxFiles = nFiles; }
  pid_t Pid() const { return m_pid; }
  // Sends a signal without waiting.
  void Signal(int nSignal);
  // Waits for the exit of a server that is expected to end by itself.
  int WaitExit();
  std::string Log() const;
  // Waits (deadline) until the log holds the text; woken by inotify.
  bool WaitForLog(const std::string& strText) const;
  // Waits (deadline) until the log holds the text at least nTimes times.
  bool WaitForLogCount(const std::string& strText, size_t nTimes) const;
  size_t CountInLog(const std::string& strText) const;
  std::string Stdout() const { return m_strStdout; }

 private:
  int WaitFor(std::chrono::milliseconds timeout);
  pid_t m_pid = -1;
  int m_nExit = -1;
  uint16_t m_nPort = 0;
  unsigned m_nMaxFiles = 0;
  std::string m_strStdout;
  std::filesystem::path m_log;
};

std::filesystem::path ServerBinary();

struct Frame {
  uint32_t nId = 0;
  uint16_t nCount = 0, nIndex = 0, nLength = 0;
  std::vector<uint8_t> bytes;  // whole frame, header included
};

struct Message {
  uint32_t nMsgId = 0;
  uint8_t nCompression = 0, nCipher = 0;
  uint32_t nKind = 0;
  size_t nFrames = 0;
  size_t nLargestFrame = 0;
  std::vector<uint8_t> body;  // deciphered and decompressed
};

// A blocking loopback client with a deadline on every wait.
struct FileRecordView;

class RawClient {
 public:
  explicit RawClient(uint16_t nPort);
  ~RawClient();
  bool Connected() const { return m_fd >= 0; }

  void SendBytes(const std::vector<uint8_t>& bytes);
  // The installer's opening frame for these product ids.
  static std::vector<uint8_t> OpeningFrame(const std::vector<uint32_t>& ids);
  // Sends the opening frame and checks the 88-byte accepting frame; returns
  // the announced frame size (0 on failure).
  uint16_t Open(const std::vector<uint32_t>& ids = {5356});
  // A request message (MsgHeader + body), split into frames of nFrameSize.
  void SendMessage(uint32_t nMsgId, const std::vector<uint8_t>& body, uint32_t nKind = 51000, size_t nFrameSize = 4096);
  void SendList(uint32_t nMsgId);
  void SendFile(uint32_t nMsgId, uint32_t nId1, uint32_t nId2);
  // Asks for the list as message nMsgId and parses the reply; false on any failure.
  bool FetchList(uint32_t nMsgId, std::array<uint32_t, 5>& counts, std::vector<FileRecordView>& files);

  // false on end of stream, error or deadline.
  bool ReadFrame(Frame& f);
  // Reads the frames of one message (keep-alives skipped), decodes it with
  // the cipher key given. false on any failure.
  bool ReadMessage(Message& m, const std::array<uint8_t, 16>* pKey = nullptr);
  // true when the server closes the connection within the deadline (any
  // frames before the end are skipped).
  bool WaitClosed();

 private:
  bool RecvExact(uint8_t* p, size_t n);
  int m_fd = -1;
};

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values);

// A decoded FileRecord of a list reply.
struct FileRecordView {
  uint32_t nProductId, nId1, nId2, nFlags, nListValue, nTransferSize;
  std::string strDir, strName;  // GBK bytes as sent
  std::array<uint8_t, 16> listBytes;
};
// Checks the list reply's layout; false when its length does not match its counts.
bool ParseList(const std::vector<uint8_t>& body, std::array<uint32_t, 5>& counts, std::vector<FileRecordView>& files);

// Decodes the data of a FileReply body to its content; false on any failure.
bool DecodeFileReply(const std::vector<uint8_t>& body, std::string& content, uint8_t& nMethod);

}  // namespace veltroy::test
