#include "support_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "msg/cipher.h"
#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"

namespace veltroy::test {

using namespace veltroy::wire;
namespace fs = std::filesystem;
// Bounds a single wait, not a whole test: Start, RecvExact and WaitClosed begin it anew for each
// chunk, while WaitForLog turns it into one fixed end time.
constexpr int kDeadlineMs = 20000;

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "veltroy-server-test-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  // An empty path marks a failed mkdtemp, and the destructor then removes nothing.
  m_path = p ? fs::path(p) : fs::path();
}
TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!m_path.empty()) fs::remove_all(m_path, ec);
}
fs::path TempDir::Write(const std::string& strRel, const std::string& strContent) const {
  const fs::path p = m_path / strRel;
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content has left its
  // buffer before the path is returned.
  std::ofstream(p, std::ios::binary) << strContent;
  return p;
}

std::string Compressible(size_t n) {
  std::string s;
  s.reserve(n);
  // The number wraps after 97 lines, so longer texts repeat as a whole. The last line usually
  // overshoots n and is cut by the resize.
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of a very repetitive text\n";
  s.resize(n);
  return s;
}
// The same seed gives the same bytes on each run, because the standard fixes the output sequence
// of mt19937.
std::string Random(size_t n, uint32_t nSeed) {
  std::mt19937 rng(nSeed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

fs::path ServerBinary() {
  const char* psz = std::getenv("VELTROY_BUILD_DIR");
  return fs::path(psz ? psz : ".") / "bin" / "veltroy-server";
}

std::vector<std::string> QuickArgs(const Release& rel, std::vector<std::string> extra) {
  // Port 0 lets the kernel pick a free port, so the real one is known only once Start has read it
  // from stdout.
  std::vector<std::string> args = {"--listen",  "127.0.0.1:0", "--group", "13",
                                   "--product", "5356",        "--files", rel.Tree()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

ServerProcess::~ServerProcess() {
  // Stop also reaps the child. After an earlier Stop or WaitExit m_pid is -1 and nothing is left
  // to do.
  if (m_pid > 0) Stop();
}

bool ServerProcess::Start(const std::vector<std::string>& args, const fs::path& logFile) {
  m_log = logFile;
  int out[2];
  // O_CLOEXEC closes both pipe ends on exec. The copy dup2 makes on descriptor 1 does not inherit
  // the flag and stays open as the server's stdout.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  const std::string strBin = ServerBinary().string();
  std::vector<std::string> all = {strBin};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers refer into the strings of `all`, which must not change or go out of scope
  // before execv.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    dup2(out[1], 1);
    const int err = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    // Zero leaves the limit alone. It is set in the child, so the test process keeps its own.
    if (m_nMaxFiles) {
      const rlimit lim{m_nMaxFiles, m_nMaxFiles};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    execv(strBin.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process. A failed exec
    // thus shows up as exit code 127.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and read would not report the end of
  // the stream when the child exits early.
  close(out[1]);
  // Read stdout until the first "listening on" line (or the end).
  std::string strBuf;
  bool bFound = false;
  while (!bFound) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, kDeadlineMs) <= 0) break;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    strBuf.append(buf, static_cast<size_t>(n));
    const size_t nPos = strBuf.find("listening on ");
    if (nPos != std::string::npos && strBuf.find('\n', nPos) != std::string::npos) {
      const size_t nColon = strBuf.rfind(':', strBuf.find('\n', nPos));
      m_nPort = static_cast<uint16_t>(std::atoi(strBuf.c_str() + nColon + 1));
      bFound = true;
    }
  }
  close(out[0]);
  // Stdout() therefore covers only what was read up to this point, not later output.
  m_strStdout = strBuf;
  if (!bFound) {
    // Reaps the child so that its exit code is stored, or kills it if it is still running at the
    // deadline.
    WaitFor(std::chrono::milliseconds(kDeadlineMs));
    return false;
  }
  return true;
}

int ServerProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (m_pid <= 0) return m_nExit;
  // A pidfd becomes readable when the process ends, which gives poll a timed wait that waitpid
  // does not offer.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(timeout.count()));
    close(pidfd);
  }
  int status = 0;
  // With a pidfd, WNOHANG returns 0 if the child outlived the timeout, and it is killed below.
  // Without one, this call blocks until the child exits.
  pid_t r = waitpid(m_pid, &status, pidfd >= 0 ? WNOHANG : 0);
  if (r == 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return m_nExit = -1;
  }
  m_pid = -1;
  // Death by a signal is reported as -1, the same value as a kill after the timeout.
  m_nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m_nExit;
}

int ServerProcess::Stop() {
  if (m_pid <= 0) return m_nExit;
  kill(m_pid, SIGTERM);
  return WaitFor(std::chrono::milliseconds(kDeadlineMs));
}

void ServerProcess::Signal(int nSignal) {
  // The check matters: kill with pid -1 would signal every process the user is allowed to signal.
  if (m_pid > 0) kill(m_pid, nSignal);
}

int ServerProcess::WaitExit() { return WaitFor(std::chrono::milliseconds(kDeadlineMs)); }

std::string ServerProcess::Log() const {
  std::ifstream in(m_log);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::WaitForLog(const std::string& strText) const { return WaitForLogCount(strText, 1); }

size_t ServerProcess::CountInLog(const std::string& strText) const {
  const std::string strLog = Log();
  size_t n = 0;
  for (size_t p = strLog.find(strText); p != std::string::npos; p = strLog.find(strText, p + strText.size())) ++n;
  return n;
}

bool ServerProcess::WaitForLogCount(const std::string& strText, size_t nTimes) const {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  inotify_add_watch(fd, m_log.c_str(), IN_MODIFY);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  bool bFound = false;
  while (!(bFound = CountInLog(strText) >= nTimes)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  close(fd);
  return bFound;
}

RawClient::RawClient(uint16_t nPort) {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(nPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(m_fd);
    m_fd = -1;
  }
}
RawClient::~RawClient() {
  if (m_fd >= 0) close(m_fd);
}

void RawClient::SendBytes(const std::vector<uint8_t>& bytes) {
  size_t nDone = 0;
  while (nDone < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a closed connection
    // from killing the test with SIGPIPE; the caller gets no error and notices at the next read.
    const ssize_t n = send(m_fd, bytes.data() + nDone, bytes.size() - nDone, MSG_NOSIGNAL);
    if (n <= 0) return;
    nDone += static_cast<size_t>(n);
  }
}

bool RawClient::RecvExact(uint8_t* p, size_t n) {
  size_t nDone = 0;
  while (nDone < n) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (poll(&pfd, 1, kDeadlineMs) <= 0) return false;
    const ssize_t r = recv(m_fd, p + nDone, n - nDone, 0);
    if (r <= 0) return false;
    nDone += static_cast<size_t>(r);
  }
  return true;
}

std::vector<uint8_t> RawClient::OpeningFrame(const std::vector<uint32_t>& ids) {
  // One id gives a frame of 205 bytes, with 195 in the field at offset 10, which leaves out the
  // 10-byte frame header. Bytes not set below stay zero.
  const size_t n = ids.size(), nLen = 195 + 10 * n;
  std::vector<uint8_t> f(nLen, 0);
  PutU32(&f[0], 0);
  PutU16(&f[4], 1);
  PutU16(&f[6], 0);
  PutU16(&f[8], static_cast<uint16_t>(nLen));
  PutU16(&f[10], static_cast<uint16_t>(nLen - 10));
  f[12] = 1;
  f[13] = 1;
  PutU32(&f[14], 1);
  PutU16(&f[18], 5120);
  PutU32(&f[20], 1000);
  PutU32(&f[24], 51000);
  // Equals the number of bytes from offset 88 to the end of the frame, so it grows with the ids as
  // nLen does.
  PutU32(&f[84], static_cast<uint32_t>(107 + 10 * n));
  PutU32(&f[88], 123456);
  PutU32(&f[92], 20261218);
  PutU32(&f[155], 8888);
  f[172] = 2;
  PutU32(&f[187], static_cast<uint32_t>(n));
  // Each entry takes 10 bytes, of which the last two stay zero. With one id the entry covers 191
  // to 200, and the closing value fills 201 to 204, the end of the frame.
  for (size_t i = 0; i < n; ++i) {
    PutU32(&f[191 + 10 * i], ids[i]);
    PutU32(&f[195 + 10 * i], 99999999);
  }
  PutU32(&f[191 + 10 * n], 4);
  return f;
}

uint16_t RawClient::Open(const std::vector<uint32_t>& ids) {
  SendBytes(OpeningFrame(ids));
  Frame f;
  // The length is compared before the bytes are indexed, so a short frame is rejected without
  // reading past its end.
  if (!ReadFrame(f) || f.nId != 0 || f.nLength != kOpenAcceptLength || f.bytes[12] != 1 || f.bytes[13] != 2 ||
      GetU16(&f.bytes[10]) != kOpenAcceptLength - 10)
    return 0;
  return GetU16(&f.bytes[14]);
}

void RawClient::SendMessage(uint32_t nMsgId, const std::vector<uint8_t>& body, uint32_t nKind, size_t nFrameSize) {
  std::vector<uint8_t> m(kMsgHeaderSize, 0);
  PutU32(&m[kMsgKindOff], nKind);
  PutU32(&m[kMsgIdOff], nMsgId);
  // Both lengths include the 18 header bytes and are equal because the body goes out as it is.
  PutU32(&m[kMsgFullLenOff], static_cast<uint32_t>(18 + body.size()));
  PutU32(&m[kMsgStoredLenOff], static_cast<uint32_t>(18 + body.size()));
  m.insert(m.end(), body.begin(), body.end());
  // Rounds up: frames of 4096 carry 4086 bytes each, so 4086 bytes need one frame and 4087 need
  // two. nFrameSize must be greater than 10.
  const size_t d = nFrameSize - 10, nCount = (m.size() - 1) / d + 1;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < nCount; ++i) {
    const size_t nPiece = std::min(d, m.size() - i * d);
    uint8_t h[10];
    PutU32(h, nMsgId);
    PutU16(h + 4, static_cast<uint16_t>(nCount));
    PutU16(h + 6, static_cast<uint16_t>(i));
    PutU16(h + 8, static_cast<uint16_t>(nPiece + 10));
    out.insert(out.end(), h, h + 10);
    out.insert(out.end(), m.begin() + i * d, m.begin() + i * d + nPiece);
  }
  SendBytes(out);
}

// The second word equals the size of the body in bytes: three words make 12 here, four make 16 in
// SendFile.
void RawClient::SendList(uint32_t nMsgId) { SendMessage(nMsgId, U32s({1, 12, 0})); }

bool RawClient::FetchList(uint32_t nMsgId, std::array<uint32_t, 5>& counts, std::vector<FileRecordView>& files) {
  SendList(nMsgId);
  Message m;
  return ReadMessage(m) && ParseList(m.body, counts, files);
}
void RawClient::SendFile(uint32_t nMsgId, uint32_t nId1, uint32_t nId2) {
  SendMessage(nMsgId, U32s({2, 16, nId1, nId2}));
}

bool RawClient::ReadFrame(Frame& f) {
  uint8_t h[10];
  if (!RecvExact(h, 10)) return false;
  f.nId = GetU32(h);
  f.nCount = GetU16(h + 4);
  f.nIndex = GetU16(h + 6);
  f.nLength = GetU16(h + 8);
  // The length includes the header, so a smaller value would make the subtraction below wrap.
  // Exactly 10 is a frame without payload, for which RecvExact returns at once.
  if (f.nLength < 10) return false;
  f.bytes.assign(h, h + 10);
  f.bytes.resize(f.nLength);
  return RecvExact(f.bytes.data() + 10, f.nLength - 10u);
}

bool RawClient::ReadMessage(Message& m, const std::array<uint8_t, 16>* pKey) {
  std::vector<uint8_t> enc;
  m = Message{};
  for (;;) {
    Frame f;
    if (!ReadFrame(f)) return false;
    // Skipped before the order checks, so a keep-alive may arrive between two frames of a message.
    if ((f.nId & kIdNumberMask) == kCtlKeepAlive && f.nLength == 10) continue;
    // nFrames doubles as the next expected index: frames must come in order from 0 and carry the
    // same id.
    if (f.nIndex != m.nFrames) return false;
    if (m.nFrames == 0) m.nMsgId = f.nId;
    if (f.nId != m.nMsgId) return false;
    ++m.nFrames;
    m.nLargestFrame = std::max<size_t>(m.nLargestFrame, f.nLength);
    enc.insert(enc.end(), f.bytes.begin() + 10, f.bytes.end());
    if (f.nIndex + 1 == f.nCount) break;
  }
  if (enc.size() < 18) return false;
  m.nCompression = enc[0];
  m.nCipher = enc[1];
  m.nKind = GetU32(&enc[2]);
  const uint32_t nFull = GetU32(&enc[10]), nStored = GetU32(&enc[14]);
  // The stored length must match the joined bytes, header included. A full length of at least 18
  // keeps the subtraction for nOut from wrapping.
  if (GetU32(&enc[6]) != m.nMsgId || nStored != enc.size() || nFull < 18) return false;
  std::vector<uint8_t> stored(enc.begin() + 18, enc.end());
  if (m.nCipher == 1) {
    if (!pKey) return false;
    // Built once, on the first enciphered message, and reused by later calls.
    static const CCipherTables kTables(DefaultCipherTables());
    // Deciphers in place, and has to come first because the decompressors below read the same
    // buffer.
    PayloadDecipher(stored.data(), static_cast<int32_t>(stored.size()), pKey->data(), 16, kTables);
  }
  const size_t nOut = nFull - 18;
  if (m.nCompression == 0) {
    if (stored.size() != nOut) return false;
    m.body = std::move(stored);
    return true;
  }
  // The output is sized from the header, and the decompressor must fill it exactly: a full length
  // of 1018 demands 1000 bytes.
  m.body.resize(nOut);
  if (m.nCompression == 1) {
    int32_t nProduced = 0;
    return LzoDecompress(stored.data(), static_cast<int32_t>(stored.size()), m.body.data(), static_cast<int32_t>(nOut),
                         nProduced) &&
           static_cast<size_t>(nProduced) == nOut;
  }
  if (m.nCompression == 2) {
    int32_t nSize = static_cast<int32_t>(nOut);
    return GzipDecompress(stored.data(), static_cast<int32_t>(stored.size()), m.body.data(), nSize) == 0 &&
           static_cast<size_t>(nSize) == nOut;
  }
  return false;
}

bool RawClient::WaitClosed() {
  for (;;) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (poll(&pfd, 1, kDeadlineMs) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t r = recv(m_fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    // A reset also counts as closed; TCP sends one when the peer closes with unread data.
    if (r < 0) return errno == ECONNRESET;
  }
}

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  size_t i = 0;
  for (uint32_t v : values) PutU32(&out[4 * i++], v);
  return out;
}

bool ParseList(const std::vector<uint8_t>& body, std::array<uint32_t, 5>& counts, std::vector<FileRecordView>& files) {
  if (body.size() < kListHeaderSize || GetU32(body.data()) != kReplyList) return false;
  for (int i = 0; i < 5; ++i) counts[i] = GetU32(&body[kListCountsOff + 4 * i]);
  // The 64-bit factors keep huge counts from wrapping round to a matching length. Counts of 1, 0,
  // 2, 0, 0 require 673 + 1630 = 2303 bytes after the header.
  const uint64_t nExpect = kListHeaderSize + 673ull * counts[0] + 382ull * counts[1] + 815ull * counts[2] +
                           517ull * counts[3] + 790ull * counts[4];
  if (nExpect != body.size()) return false;
  // Records lie in the order of their counts, so the first two groups are skipped to reach the
  // files. The last two groups matter only for the length check.
  const uint8_t* r = body.data() + kListHeaderSize + 673 * counts[0] + 382 * counts[1];
  files.clear();
  // The step must agree with the 815 bytes per file used in the length check, or the records would
  // be read out of place.
  for (uint32_t i = 0; i < counts[2]; ++i, r += kFileRecordSize) {
    FileRecordView v{};
    v.nProductId = GetU32(r + kFrProductIdOff);
    v.nId1 = GetU32(r + kFrFileId1Off);
    v.nId2 = GetU32(r + kFrFileId2Off);
    v.strDir = reinterpret_cast<const char*>(r + kFrDirOff);
    v.strName = reinterpret_cast<const char*>(r + kFrNameOff);
    v.nFlags = GetU32(r + kFrFlagsOff);
    v.nListValue = GetU32(r + kFrListValueOff);
    v.nTransferSize = GetU32(r + kFrTransferSizeOff);
    std::memcpy(v.listBytes.data(), r + kFrListBytesOff, 16);
    files.push_back(v);
  }
  return true;
}

bool DecodeFileReply(const std::vector<uint8_t>& body, std::string& content, uint8_t& nMethod) {
  if (body.size() < kFileReplyHeaderSize || GetU32(body.data()) != kReplyFile) return false;
  nMethod = body[kFileReplyMethodOff];
  const uint32_t nContent = GetU32(&body[kFileReplyContentSizeOff]);
  const uint32_t nData = GetU32(&body[kFileReplyDataSizeOff]);
  if (body.size() != kFileReplyHeaderSize + nData) return false;
  const uint8_t* pData = body.data() + kFileReplyHeaderSize;
  // Sized before decoding because each method writes straight into it. After a false return the
  // content may be partly filled.
  content.assign(nContent, '\0');
  auto* pOut = reinterpret_cast<uint8_t*>(content.data());
  switch (nMethod) {
    case kMethodStored:
      if (nData != nContent) return false;
      std::memcpy(pOut, pData, nData);
      return true;
    case kMethodLzo: {
      int32_t nProduced = 0;
      return LzoDecompress(pData, static_cast<int32_t>(nData), pOut, static_cast<int32_t>(nContent), nProduced) &&
             static_cast<uint32_t>(nProduced) == nContent;
    }
    case kMethodGzip: {
      int32_t nSize = static_cast<int32_t>(nContent);
      return GzipDecompress(pData, static_cast<int32_t>(nData), pOut, nSize) == 0 &&
             static_cast<uint32_t>(nSize) == nContent;
    }
    case kMethodZlib: {
      // Goes in as the room available and comes back as the bytes written, so a stream shorter
      // than announced is caught by the comparison.
      uLongf nOut = nContent;
      return uncompress(pOut, &nOut, pData, nData) == Z_OK && nOut == nContent;
    }
  }
  return false;
}

}  // namespace veltroy::test
