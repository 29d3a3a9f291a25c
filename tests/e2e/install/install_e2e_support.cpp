/*
 * Starts the programs under test, plays the server they talk to, and reads back what they leave on
 * disk. A child is spawned on pipes or a pseudo terminal, its output is read until a deadline, and
 * Reap then turns its end into an exit status. The fake server answers from its own thread, with
 * bytes that a test's script puts together from the frame builders here. Deadlines are fixed
 * points on the steady clock, so successive waits in one call share a single time budget.
 */
#include "install_e2e_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this; no header has to.
extern char** environ;

namespace veltroy::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait for ever". A remainder below one
// millisecond counts as expired.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The descriptor turns readable when the process exits, so poll can wait for that with a timeout,
// which waitpid does not offer.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the child's exit within the deadline; kills it after that.
int Reap(pid_t pid, Clock::time_point deadline) {
  if (pid <= 0) return -1;  // no child: never signal a group or every process
  int pfd = PidFd(pid);
  bool exited = false;
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    // Only 1 means the exit was seen. A timeout (0) or an error (-1) leaves exited false, and the
    // child is killed below.
    exited = ::poll(&p, 1, MsLeft(deadline)) == 1;
    ::close(pfd);
  }
  if (!exited) ::kill(pid, SIGKILL);
  // This wait needs no deadline: the child has exited or has just been sent SIGKILL. It also
  // collects the zombie.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that a signal ended in time also gives -1, so -1 does not by itself mean a missed
  // deadline.
  if (!exited || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Starts argv with the descriptor actions given (and destroys them); -1 on failure.
pid_t SpawnWith(const std::vector<std::string>& argv, posix_spawn_file_actions_t& fa) {
  // The pointers lead into argv's own strings, which must stay unchanged until the spawn returns.
  // argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, and pid is then unspecified, hence the reset.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that asks for input meets end of file at once instead of waiting on the tester's
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 survive the exec, while the close-on-exec originals vanish. An extra
  // write end left in the child would delay end of file for the reader.
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  return SpawnWith(argv, fa);
}

}  // namespace

std::string BuildDir() {
  const char* p = std::getenv("VELTROY_BUILD_DIR");
  return p ? p : ".";
}

RunResult RunProcess(const std::vector<std::string>& argv, int nDeadlineMs) {
  RunResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  // One budget for both the output and the exit that follows it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(nDeadlineMs);
  pid_t pid = Spawn(argv, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // Both pipes are watched together: a child blocked on a full stderr pipe would never finish the
  // stdout that a one-by-one reader waits for.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.strStdout, &r.strStderr};
  int open = 2;
  // End of file comes when the last holder of a write end closes it. A program the child leaves
  // running with inherited output therefore keeps this loop going until the deadline.
  while (open > 0 && MsLeft(deadline) > 0) {
    if (::poll(fds, 2, MsLeft(deadline)) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN. It must lead to the read too, whose 0 closes the pipe
      // and lowers the count.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  r.nExit = Reap(pid, deadline);
  return r;
}

RunResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& strInput, int nDeadlineMs) {
  RunResult r;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const auto deadline = Clock::now() + std::chrono::milliseconds(nDeadlineMs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both output streams share the terminal, so everything lands in strStdout and strStderr stays
  // empty.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&fa, slave, fd);
  const pid_t pid = SpawnWith(argv, fa);
  ::close(slave);
  if (pid < 0) {
    ::close(master);
    return r;
  }
  // The terminal keeps the input until the child reads it. While echo is on, the typed text shows
  // up in the captured output as well.
  if (!strInput.empty()) {
    ssize_t rc = ::write(master, strInput.data(), strInput.size());
    (void)rc;
  }
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (MsLeft(deadline) == 0 || ::poll(&p, 1, MsLeft(deadline)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child closed the terminal
    r.strStdout.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  r.nExit = Reap(pid, deadline);
  return r;
}

CChild::~CChild() { Stop(); }

bool CChild::Start(const std::vector<std::string>& argv, const std::vector<std::string>& waitLines, int nDeadlineMs) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // stderr is discarded; only stdout is searched for the awaited lines.
  m_pid = Spawn(argv, out[1], err);
  ::close(out[1]);
  ::close(err);
  m_outFd = out[0];
  if (m_pid <= 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(nDeadlineMs);
  // Searches all text gathered so far, so a line split between two reads is still found, and the
  // lines may come in any order.
  auto all = [&] {
    for (const auto& l : waitLines)
      if (m_strOut.find(l) == std::string::npos) return false;
    return true;
  };
  while (!all()) {
    pollfd p{m_outFd, POLLIN, 0};
    // The child may still be running here. m_pid stays set, so Stop or the destructor ends it.
    if (::poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    char buf[1024];
    ssize_t n = ::read(m_outFd, buf, sizeof buf);
    if (n <= 0) return false;  // it exited
    m_strOut.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool CChild::Signal(int nSignal) const { return m_pid > 0 && ::kill(m_pid, nSignal) == 0; }

// Gives the child's own status if it handles SIGTERM and exits in time, and -1 if the signal ends
// it. A repeated call finds no child and returns -1.
int CChild::Stop(int nDeadlineMs) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, SIGTERM);
  int rc = Reap(m_pid, Clock::now() + std::chrono::milliseconds(nDeadlineMs));
  // Once reaped, the number may go to another process, so it must not be signalled again.
  m_pid = -1;
  // Closed only after the exit: a child still printing while it shuts down would otherwise be hit
  // by SIGPIPE.
  if (m_outFd >= 0) ::close(m_outFd);
  m_outFd = -1;
  return rc;
}

std::vector<std::string> ServerArgs(uint16_t nPort, const std::string& strRelease, const std::string& strStatsDb,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> args = {BuildDir() + "/bin/veltroy-server",
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(nPort),
                                   "--group",
                                   "13",
                                   "--product",
                                   "5356",
                                   "--files",
                                   strRelease,
                                   "--stats-listen",
                                   "127.0.0.1:" + std::to_string(kStatsPort),
                                   "--stats-db",
                                   strStatsDb};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void CChild::Kill() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  // Stop's SIGTERM changes nothing now, and it cannot reach a stranger, because the pid stays
  // taken until Reap collects it.
  Stop();
}

bool CFakeServer::Start(Script script) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the next test bind the port while connections of the previous one linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kInstallPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0) return false;
  if (::pipe2(m_wake, O_CLOEXEC) != 0) return false;
  // The script is copied, but whatever it captured by reference must outlive this object, whose
  // destructor joins the thread.
  m_thread = std::thread([this, script] {
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(p, 2, 60000) <= 0 || !(p[0].revents & POLLIN)) return;
    int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::vector<uint8_t> in;
    for (;;) {
      pollfd q[2] = {{c, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      // The wake pipe goes before client data, so a busy client cannot hold up the shutdown.
      if (::poll(q, 2, 60000) <= 0 || (q[1].revents & POLLIN)) break;
      uint8_t buf[8192];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      // TCP keeps no frame borders: one read may bring half a frame or several, so bytes gather in
      // `in` until a frame is complete.
      while (in.size() >= 10) {
        // The little-endian length counts the 10-byte header too: bytes 12 01 (hex) make 274.
        size_t len = in[8] | (in[9] << 8);
        if (len < 10 || in.size() < len) break;
        std::vector<uint8_t> frame(in.begin(), in.begin() + static_cast<long>(len));
        in.erase(in.begin(), in.begin() + static_cast<long>(len));
        ++m_nFrames;
        std::vector<uint8_t> reply = script(frame);
        // An empty reply sends nothing, which is how a script plays a silent server.
        if (!reply.empty() && ::write(c, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
      }
    }
    ::close(c);
  });
  return true;
}

CFakeServer::~CFakeServer() {
  // The byte is never read, so it wakes whichever of the two polls comes next. Without it the join
  // could last up to 60 s.
  if (m_wake[1] >= 0) {
    char x = 1;
    ssize_t rc = ::write(m_wake[1], &x, 1);
    (void)rc;
  }
  if (m_thread.joinable()) m_thread.join();
  // Closed after the join, since the thread polls these descriptors until it ends.
  for (int fd : {m_listen, m_wake[0], m_wake[1]})
    if (fd >= 0) ::close(fd);
}

namespace {
void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened first: shifted as an int, a value of 0x80 or more would reach the sign
// bit.
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
// Offset 8 holds the whole length and offset 10 what follows the first 10 bytes: 88 and 78 for the
// accepting frame. The first four bytes stay zero, so no message id is carried.
std::vector<uint8_t> Opening(size_t len, uint8_t type) {
  std::vector<uint8_t> f(len, 0);
  Put16(f, 4, 1);
  Put16(f, 8, static_cast<uint16_t>(len));
  Put16(f, 10, static_cast<uint16_t>(len - 10));
  f[12] = 1;
  f[13] = type;
  return f;
}
}  // namespace

std::vector<uint8_t> AcceptFrame() {
  auto f = Opening(88, 2);
  Put16(f, 14, 65535);
  return f;
}

std::vector<uint8_t> RefuseFrame() { return Opening(274, 0); }

// Ten bytes of frame header, 18 of message header, then the body at 28. The length at offset 8 has
// 16 bits, so a body sent this way may have at most 65507 bytes.
std::vector<uint8_t> ReplyMessage(uint32_t nMsgId, const std::vector<uint8_t>& body) {
  const size_t len = 10 + 18 + body.size();
  std::vector<uint8_t> f(len, 0);
  Put32(f, 0, nMsgId);
  Put16(f, 4, 1);
  Put16(f, 6, 0);
  Put16(f, 8, static_cast<uint16_t>(len));
  Put32(f, 12, 51000);
  Put32(f, 16, nMsgId);
  Put32(f, 20, static_cast<uint32_t>(18 + body.size()));
  Put32(f, 24, static_cast<uint32_t>(18 + body.size()));
  std::memcpy(f.data() + 28, body.data(), body.size());
  return f;
}

// Cuts the finished message anew and gives each piece its own header, so the wrapped 16-bit length
// of a large whole message does no harm: that header is dropped. nFrameBody must be from 1 to
// 65525.
std::vector<uint8_t> ReplyFrames(uint32_t nMsgId, const std::vector<uint8_t>& body, size_t nFrameBody) {
  const std::vector<uint8_t> whole = ReplyMessage(nMsgId, body);
  const size_t nMessage = whole.size() - 10;  // MsgHeader and body
  // Rounds up: a 9982-byte body makes a 10000-byte message, and with nFrameBody 4000 that gives
  // three frames carrying 4000, 4000 and 2000.
  const size_t nCount = (nMessage + nFrameBody - 1) / nFrameBody;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < nCount; ++i) {
    const size_t from = i * nFrameBody, n = std::min(nFrameBody, nMessage - from);
    std::vector<uint8_t> f(10 + n, 0);
    Put32(f, 0, nMsgId);
    Put16(f, 4, static_cast<uint16_t>(nCount));
    Put16(f, 6, static_cast<uint16_t>(i));
    Put16(f, 8, static_cast<uint16_t>(f.size()));
    std::memcpy(f.data() + 10, whole.data() + 10 + from, n);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

uint32_t MessageIdOf(const std::vector<uint8_t>& frame) {
  uint32_t id = Get32(frame.data());
  // The two top bits are ignored in the comparison but kept in the result, so a reply repeats the
  // id exactly: 0x80010000 comes back whole, 0x80000005 gives 0.
  return (id & 0x3FFFFFFF) >= 0x10000 ? id : 0;
}

bool WaitForFile(const std::string& strPath, int nDeadlineMs) {
  namespace fs = std::filesystem;
  const auto deadline = Clock::now() + std::chrono::milliseconds(nDeadlineMs);
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::string dir = fs::path(strPath).parent_path().string();
  ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  // Checked after the watch is set; the other way round, a file appearing in between would raise
  // no event.
  bool found = fs::exists(strPath);
  while (!found && MsLeft(deadline) > 0) {
    pollfd p{in, POLLIN, 0};
    ::poll(&p, 1, MsLeft(deadline));
    char buf[4096];
    // Empties the queue so the next poll sleeps again. The descriptor is non-blocking, so the read
    // fails instead of hanging when nothing is left.
    while (::read(in, buf, sizeof buf) > 0) {
    }
    found = fs::exists(strPath);
  }
  ::close(in);
  return found;
}

bool WaitForText(const std::string& strPath, const std::string& strText, int nDeadlineMs) {
  namespace fs = std::filesystem;
  const auto deadline = Clock::now() + std::chrono::milliseconds(nDeadlineMs);
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::string dir = fs::path(strPath).parent_path().string();
  ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
  // A file that does not exist yet reads as empty text, so the wait simply goes on.
  auto has = [&] { return ReadFile(strPath).value_or("").find(strText) != std::string::npos; };
  bool found = has();
  while (!found && MsLeft(deadline) > 0) {
    pollfd p{in, POLLIN, 0};
    ::poll(&p, 1, MsLeft(deadline));
    char buf[4096];
    while (::read(in, buf, sizeof buf) > 0) {
    }
    found = has();
  }
  ::close(in);
  return found;
}

// An empty file gives an empty string; nullopt means it could not be opened. Reading to the end
// without asking for the size also suits /proc files.
std::optional<std::string> ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& strPath, const std::string& strData) {
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path());
  std::ofstream out(strPath, std::ios::binary);
  out << strData;
  return static_cast<bool>(out);
}

std::optional<DecodedFileList> DecodeFileList(const std::string& strPath) {
  auto raw = ReadFile(strPath);
  // Each plain byte is stored as a 16-bit word, so an odd size cannot be valid.
  if (!raw || raw->size() % 2 != 0) return std::nullopt;
  // Word -> base, by trying every base: w = base^17 mod 65521.
  std::map<uint32_t, uint32_t> inverse;
  // A base is a byte plus its position modulo 255, at most 255 + 254 = 509. No two bases share a
  // word, because 17 has no common factor with 65520. Base 2, for one, gives 131072 mod 65521 =
  // 30.
  for (uint32_t b = 0; b <= 509; ++b) {
    uint64_t w = 1;
    for (int i = 0; i < 17; ++i) w = w * b % 65521;
    inverse[static_cast<uint32_t>(w)] = b;
  }
  std::vector<uint8_t> plain(raw->size() / 2);
  for (size_t i = 0; i < plain.size(); ++i) {
    uint32_t w = static_cast<uint8_t>((*raw)[2 * i]) | (static_cast<uint8_t>((*raw)[2 * i + 1]) << 8);
    auto it = inverse.find(w);
    // Word 30 at position 1 decodes to 2 - 1 = 1. A base below the position's share, or more than
    // 255 above it, cannot come from a byte.
    if (it == inverse.end() || it->second < i % 255 || it->second - i % 255 > 255) return std::nullopt;
    plain[i] = static_cast<uint8_t>(it->second - i % 255);
  }
  // The 41-byte header holds the total size at 1, the entry count at 5 and the digest at 9.
  if (plain.size() < 41 || Get32(plain.data() + 1) != plain.size()) return std::nullopt;
  const uint32_t n = Get32(plain.data() + 5);
  // Computed in 64 bits so that a huge count cannot wrap round to the real size. Four entries need
  // 41 + 1108 = 1149 bytes.
  if (plain.size() != 41 + 277ull * n) return std::nullopt;
  DecodedFileList out;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(plain.data() + 41, 277ull * n, md, &mdLen, EVP_md5(), nullptr);
  // A wrong digest is reported in the result rather than as nullopt, so a caller can tell it from
  // a malformed file.
  out.bDigestOk = mdLen == 16 && std::memcmp(md, plain.data() + 9, 16) == 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = plain.data() + 41 + 277 * i;
    ListedFile f;
    // The name field has 257 bytes; the bound keeps a name without a terminator from running into
    // the 16 bytes after it.
    f.strName.assign(reinterpret_cast<const char*>(e), ::strnlen(reinterpret_cast<const char*>(e), 257));
    f.listBytes.assign(e + 257, e + 273);
    f.nListValue = Get32(e + 273);
    out.entries.push_back(std::move(f));
  }
  return out;
}

std::vector<int> RecordedSteps(const std::string& strDb) {
  std::vector<int> steps;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(strDb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return steps;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT step FROM reports ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) steps.push_back(sqlite3_column_int(st, 0));
  }
  // If the query could not be prepared, st is still null, which finalize accepts; the result is
  // then empty.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return steps;
}

}  // namespace veltroy::e2e
