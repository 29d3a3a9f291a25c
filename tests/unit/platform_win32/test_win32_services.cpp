// The Windows platform layer against the system's own services: code page
// 936, the registry, shell links, known folders, drives, the program name and
// the message-window event loop with WinSock notifications.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_socket.h"
#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "platform/desktop.h"
#include "platform/drives.h"
#include "platform/event_loop.h"
#include "platform/program_name.h"
#include "platform/registry.h"
#include "platform/shell_link.h"
#include "platform/socket_library.h"
#include "platform/tick.h"
#include "platform/win32_text.h"

namespace veltroy {
namespace {

// A folder under the temporary directory, removed with the fixture.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH, base), 0u);
    // GetTempPathW returns a path ending in a backslash, so the folder name is appended without
    // one. m_path itself has no trailing separator, and the tests add "\\" themselves.
    m_path = Narrow(base) + "veltroy-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(TickCount());
    ASSERT_TRUE(CreateDirectoryW(Widen(m_path).c_str(), nullptr));
  }
  void TearDown() override {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(Widen(m_path + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = fd.cFileName;
        // Only plain files one level down are deleted. A test that made a subfolder here would
        // leave it behind, and RemoveDirectoryW below would then fail on the non-empty folder.
        if (name != L"." && name != L"..") DeleteFileW((Widen(m_path) + L"\\" + name).c_str());
      } while (FindNextFileW(h, &fd));
      // The search handle is closed before the folder is removed, since an open one keeps the
      // directory in use.
      FindClose(h);
    }
    RemoveDirectoryW(Widen(m_path).c_str());
  }
  std::string m_path;
};

// The first bytes of a file (up to 64), empty when it cannot be opened.
std::string ReadHead(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  char buf[64];
  DWORD n = 0;
  // A failed read gives an empty string, just as a failed open does, so callers cannot tell the
  // two apart.
  if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) n = 0;
  CloseHandle(h);
  return std::string(buf, n);
}

TEST(Win32Codepage, Gbk936RoundTripsAndRefusesWhatItCannotHold) {
  // Two characters of three bytes each; in GBK they take two bytes each, so 6 bytes become 4.
  const std::string utf8 = "\xE9\x94\x99\xE8\xAF\xAF";  // 错误
  std::string gbk, back;
  ASSERT_TRUE(Utf8ToGbk(utf8, gbk));
  EXPECT_EQ(gbk, "\xB4\xED\xCE\xF3");
  ASSERT_TRUE(GbkToUtf8(gbk, back));
  EXPECT_EQ(back, utf8);
  // gbk still holds the four bytes from above, so this also shows that an empty input clears the
  // output.
  EXPECT_TRUE(Utf8ToGbk("", gbk));
  EXPECT_TRUE(gbk.empty());
  EXPECT_FALSE(Utf8ToGbk("\xFF", gbk)) << "not UTF-8";
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", gbk)) << "no GBK form (an emoji)";
  // 0xB4 is the lead byte of the pair B4 ED seen above, here without its second byte.
  EXPECT_FALSE(GbkToUtf8("\xB4", back)) << "a truncated double-byte character";
}

TEST(Win32Registry, DwordAndTextValuesReachTheRegistry) {
  const std::string sub = "Software\\VeltroyTest\\" + std::to_string(GetCurrentProcessId());
  auto key = CRegKey::Create(RegRoot::CurrentUser, sub);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetDword("PublicMode", 1));
  RegValue text;
  text.nType = kRegSz;
  // Text goes in as UTF-8 with its terminating zero counted in the data: three bytes for the
  // character and one for the end.
  text.data = {0xE4, 0xB8, 0xAD, 0};  // 中
  ASSERT_TRUE(key->SetValue("Name", text));

  // Values are read back through the Win32 call rather than QueryValue, so a mistake made alike in
  // writing and reading cannot cancel itself out.
  DWORD value = 0, size = sizeof value, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, Widen(sub).c_str(), L"PublicMode", RRF_RT_REG_DWORD, &type, &value, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  wchar_t wide[8] = {};
  // The size is in bytes and both input and output. The DWORD read left it at 4, so it is set
  // again to the full 16 bytes of wide.
  size = sizeof wide;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, Widen(sub).c_str(), L"Name", RRF_RT_REG_SZ, &type, wide, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(wide), L"\u4E2D");

  uint8_t buf[8];
  uint32_t nType = 0, nSize = 0;
  ASSERT_TRUE(key->QueryValue("publicmode", buf, sizeof buf, &nType, &nSize)) << "names are case-blind";
  EXPECT_EQ(nType, kRegDword);
  EXPECT_EQ(nSize, 4u);
  EXPECT_EQ(buf[0], 1);
  ASSERT_TRUE(key->QueryValue("Name", buf, sizeof buf, &nType, &nSize));
  // nSize counts the terminator: 3 bytes of UTF-8 plus the zero make 4, although the registry
  // itself holds UTF-16.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), nSize), std::string("\xE4\xB8\xAD", 3) + '\0');
  // The value needs 4 bytes and only 2 are offered; the call has to fail rather than hand back a
  // cut text.
  EXPECT_FALSE(key->QueryValue("Name", buf, 2)) << "longer than the capacity";
  EXPECT_FALSE(key->QueryValue("Missing", buf, sizeof buf));

  // In turn: an empty path, an empty component between two backslashes, a parent step, a lone dot
  // and a forward slash.
  for (const char* bad : {"", "a\\\\b", "a\\..\\b", ".", "a/b"})
    EXPECT_FALSE(CRegKey::Create(RegRoot::CurrentUser, bad)) << bad;
  RegDeleteTreeW(HKEY_CURRENT_USER, Widen("Software\\VeltroyTest").c_str());
}

TEST_F(TempFolder, ShellLinkIsARealLnkFoundAgainByItsTarget) {
  // wine keeps a link's target in the ANSI code page, so a Chinese name would
  // not come back there; a name with a space does.
  const std::string target = m_path + "\\Demo main.exe";
  const std::string linkPath = m_path + "\\Veltroy Demo.lnk";
  // The program exists before its link, as in an install.
  ASSERT_TRUE(WriteFileAtomically(target, "MZ", 2));
  ShellLink link;
  link.strName = "Veltroy Demo";
  link.strTarget = target;
  link.strWorkingDir = m_path;
  link.strIconPath = target;
  ASSERT_TRUE(WriteShellLink(linkPath, link));
  ASSERT_TRUE(WriteShellLink(linkPath, link)) << "replacing an existing link";

  // The shell link format starts with its header size and class id.
  const std::string head = ReadHead(linkPath);
  // 20 bytes cover the 4-byte header size and the 16-byte class id.
  ASSERT_GE(head.size(), 20u);
  // 4C 00 00 00 is 76 in little-endian order, and 01 14 02 begins the class id. The explicit
  // length 7 is needed because the literal contains zeros, which would otherwise end the string
  // after one byte.
  EXPECT_EQ(head.substr(0, 7), std::string("\x4C\0\0\0\x01\x14\x02", 7));

  // The folder also holds "Demo main.exe", so equality with a single entry shows that other files
  // are not listed and that entries carry the full path.
  EXPECT_EQ(ListShellLinks(m_path), std::vector<std::string>{linkPath}) << "no temporary file left";
  const auto found = ReadShellLinkTarget(linkPath);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, target);
  EXPECT_FALSE(ReadShellLinkTarget(m_path + "\\missing.lnk"));
}

TEST_F(TempFolder, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
  const std::string path = m_path + "\\setupinfo.ini";
  ASSERT_TRUE(WriteFileAtomically(path, "old", 3));
  ASSERT_TRUE(WriteFileAtomically(path, "new!", 4));
  // The content is shorter than ReadHead's 64 bytes, so this compares the whole file, length
  // included.
  EXPECT_EQ(ReadHead(path), "new!");
  EXPECT_FALSE(WriteFileAtomically(m_path + "\\no such folder\\x.ini", "x", 1));
  WIN32_FIND_DATAW fd;
  // The search comes after the failed write too, so it covers both outcomes. FindFirstFileW
  // returns INVALID_HANDLE_VALUE when nothing matches.
  HANDLE f = FindFirstFileW(Widen(m_path + "\\.veltroy-tmp-*").c_str(), &fd);
  EXPECT_EQ(f, INVALID_HANDLE_VALUE);
  if (f != INVALID_HANDLE_VALUE) FindClose(f);
}

TEST(Win32Folders, DesktopDrivesAndProgramName) {
  const std::string desktop = DesktopFolder();
  ASSERT_FALSE(desktop.empty());
  EXPECT_NE(GetFileAttributesW(Widen(desktop).c_str()), INVALID_FILE_ATTRIBUTES);

  bool bFixedWithSpace = false;
  for (const DriveInfo& d : ListDrives()) {
    // A root is a letter, a colon and a backslash, such as "C:\".
    EXPECT_EQ(d.strRoot.size(), 3u);
    EXPECT_EQ(d.strRoot.substr(1), ":\\");
    // nFreeBytes counts only when bQueryOk is set. Drives whose query failed may be listed without
    // failing the test; one good fixed drive is enough.
    if (d.bFixed && d.bQueryOk && d.nFreeBytes > 0) bFixedWithSpace = true;
  }
  EXPECT_TRUE(bFixedWithSpace);
  uint64_t nFree = 0;
  EXPECT_TRUE(QueryFreeBytes(desktop, nFree));
  EXPECT_FALSE(QueryFreeBytes("Q:\\no\\such\\place", nFree));

  const std::string name = RunningProgramName();
  // The name comes without its directory and must equal the test executable's own, so renaming
  // that build target means changing this string.
  EXPECT_EQ(name, "unit_platform_win32.exe");
  const uint32_t t0 = TickCount();
  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFF to 4 gives 5.
  EXPECT_LE(TickCount() - t0, 10000u);
}

// ---- the event loop ---------------------------------------------------------

class Win32Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartSocketLibrary());
    // The loop is made by the member initializer, before SetUp runs; a null result stops the test
    // here instead of crashing in its body.
    ASSERT_TRUE(m_loop);
  }
  // Runs the loop until done or a 10 s deadline.
  bool RunFor(const std::function<bool()>& done) {
    bool bTimedOut = false;
    // The deadline is a one-shot timer on the loop under test, so it also wakes a loop that has
    // nothing else to do.
    const auto id = m_loop->StartTimer(10000, false, [&] { bTimedOut = true; });
    m_loop->RunUntil([&] { return done() || bTimedOut; });
    // The handler refers to the local bTimedOut, so the timer must be gone before this function
    // returns.
    m_loop->KillTimer(id);
    // Asks done once more instead of returning !bTimedOut: a condition met together with the
    // deadline still counts as success.
    return done();
  }
  std::unique_ptr<IEventLoop> m_loop = MakePollLoop();
};

TEST_F(Win32Loop, TimersPostsAndNestedLoops) {
  std::vector<int> order;
  m_loop->Post([&] {
    order.push_back(1);
    // Posted from inside a handler, this goes behind the call that is already waiting, which gives
    // the order 1, 2, 3.
    m_loop->Post([&] { order.push_back(3); });
  });
  m_loop->Post([&] { order.push_back(2); });
  int nTicks = 0;
  IEventLoop::TimerId periodic = 0;
  // The handler needs its own id to stop itself. It captures periodic by reference, and the id is
  // assigned before the loop first runs.
  periodic = m_loop->StartTimer(10, true, [&] {
    if (++nTicks == 3) m_loop->KillTimer(periodic);
  });
  const auto killed = m_loop->StartTimer(10, false, [&] { ADD_FAILURE() << "a killed timer ran"; });
  m_loop->KillTimer(killed);
  // An id the test was not given: killing it must have no effect on the timers that are running.
  m_loop->KillTimer(12345);
  ASSERT_TRUE(RunFor([&] { return nTicks == 3 && order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // A nested loop inside a handler keeps timers and posts arriving.
  bool bInner = false, bOuterDone = false;
  m_loop->Post([&] {
    m_loop->StartTimer(20, false, [&] { bInner = true; });
    // RunUntil returns true when its condition was met; the Quit case below gets false.
    EXPECT_TRUE(m_loop->RunUntil([&] { return bInner; }));
    bOuterDone = true;
  });
  ASSERT_TRUE(RunFor([&] { return bOuterDone; }));

  // Calls from other threads wake the loop.
  std::atomic<int> nFromThreads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) m_loop->PostFromThread([&] { ++nFromThreads; });
    });
  // All threads are joined before the loop runs again, so the 200 calls (4 threads of 50) pile up
  // while it stands still and none may be lost.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(RunFor([&] { return nFromThreads == 200; }));

  // Quit ends nested and outer loops; the first code wins.
  m_loop->Post([&] {
    // This inner call can only run inside the nested RunUntil below, so Quit is called two loops
    // deep.
    m_loop->Post([&] {
      m_loop->Quit(7);
      m_loop->Quit(9);
    });
    // The condition is never true, so only Quit can end this loop, and the result is then false.
    EXPECT_FALSE(m_loop->RunUntil([] { return false; }));
  });
  EXPECT_EQ(m_loop->Run(), 7);
  // The request is still visible after Run has returned.
  EXPECT_TRUE(m_loop->QuitRequested());
}

// A listening socket on a free loopback port (addr: its address), or
// INVALID_SOCKET.
SOCKET LoopbackListener(sockaddr_in& addr) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  // Zeroing leaves the port at 0, which makes bind choose a free one; getsockname then writes the
  // chosen port into addr for the caller.
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The order matters: there is no port to ask for until bind has succeeded. The first failure
  // skips the rest and closes the socket.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(s, 1) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A loopback pair: WSAAsyncSelect notifications, level-triggered reads and a
// peer's close.
TEST_F(Win32Loop, SocketWatchesAreLevelTriggered) {
  sockaddr_in addr{};
  SOCKET listener = LoopbackListener(addr);
  ASSERT_NE(listener, INVALID_SOCKET);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // One thread can connect before it accepts, because the system completes the connection in the
  // listener's backlog.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  closesocket(listener);

  // All six bytes are sent before the watch begins, so data that is already waiting has to be
  // reported as well.
  ASSERT_EQ(send(client, "abcdef", 6, 0), 6);
  std::string got;
  int nCalls = 0;
  bool bEof = false;
  const int fd = static_cast<int>(server);
  m_loop->WatchFd(fd, IEventLoop::kRead, [&](unsigned events) {
    EXPECT_TRUE(events & IEventLoop::kRead);
    ++nCalls;
    char c;
    const int n = recv(server, &c, 1, 0);  // one byte per call: the rest must be reported again
    if (n == 1) got += c;
    // recv returns 0 once the peer has closed. That state does not go away, so the watch is ended
    // here.
    if (n == 0) {
      bEof = true;
      m_loop->UnwatchFd(fd);
    }
  });
  ASSERT_TRUE(RunFor([&] { return got == "abcdef"; }));
  // Six bytes at one per call make exactly six calls. The client is closed only after this check,
  // so its close cannot add a seventh.
  EXPECT_EQ(nCalls, 6);
  closesocket(client);
  ASSERT_TRUE(RunFor([&] { return bEof; }));

  bool bWritable = false;
  m_loop->WatchFd(fd, IEventLoop::kWrite, [&](unsigned events) {
    bWritable = (events & IEventLoop::kWrite) != 0;
    // The same descriptor is watched again after UnwatchFd; an empty mask and no handler end the
    // interest from within the handler.
    m_loop->WatchFd(fd, 0, nullptr);
  });
  ASSERT_TRUE(RunFor([&] { return bWritable; }));
  closesocket(server);
}

// The asynchronous socket on WinSock: connect, the first OnSend, data, the
// peer's close, and failures as OnConnect with their WinSock numbers.
class CRecordingSocket : public CAsyncSocket {
 public:
  using CAsyncSocket::CAsyncSocket;
  void OnConnect(int err) override { events.push_back("connect " + std::to_string(err)); }
  // Only the first OnSend is recorded. Later ones may arrive at any time the socket can send, and
  // would upset the tests that count events.
  void OnSend(int err) override {
    if (!bSent) events.push_back("send " + std::to_string(err));
    bSent = true;
  }
  // Received data goes to its own string and not to events, since one message may arrive in
  // several pieces.
  void OnReceive(int) override {
    char buf[64];
    const int n = Receive(buf, sizeof buf);
    if (n > 0) data.append(buf, static_cast<size_t>(n));
  }
  void OnClose(int err) override { events.push_back("close " + std::to_string(err)); }
  std::vector<std::string> events;
  std::string data;
  bool bSent = false;
};

TEST_F(Win32Loop, AsyncSocketConnectsReceivesAndHearsTheClose) {
  sockaddr_in addr{};
  SOCKET listener = LoopbackListener(addr);
  ASSERT_NE(listener, INVALID_SOCKET);
  const unsigned port = ntohs(addr.sin_port);

  CRecordingSocket sock(*m_loop);
  ASSERT_TRUE(sock.Create());
  EXPECT_FALSE(sock.Connect("127.0.0.1", port));
  // 10035 is WSAEWOULDBLOCK: the attempt is under way, and its outcome comes later through
  // OnConnect.
  EXPECT_EQ(sock.GetLastError(), 10035);
  // Waits for two events and then compares the whole list, so a swapped order or an extra event
  // fails.
  ASSERT_TRUE(RunFor([&] { return sock.events.size() >= 2; }));
  EXPECT_EQ(sock.events, (std::vector<std::string>{"connect 0", "send 0"}));
  SOCKET peer = accept(listener, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_EQ(sock.Send("ping", 4), 4);
  char buf[8] = {};
  ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(send(peer, "pong", 4, 0), 4);
  // Closed right after sending, so "pong" and the close may reach the loop together. The data must
  // be complete by the time the close is heard.
  closesocket(peer);
  ASSERT_TRUE(RunFor([&] { return sock.events.size() >= 3; }));
  EXPECT_EQ(sock.data, "pong");
  EXPECT_EQ(sock.events.back(), "close 0");

  // Nobody listens any more: refused, as an OnConnect.
  closesocket(listener);
  CRecordingSocket refused(*m_loop);
  ASSERT_TRUE(refused.Create());
  // The return value is left unchecked because the outcome is expected as an event. 10061 is
  // WSAECONNREFUSED.
  refused.Connect("127.0.0.1", port);
  ASSERT_TRUE(RunFor([&] { return !refused.events.empty(); }));
  EXPECT_EQ(refused.events.front(), "connect 10061");

  CRecordingSocket unknown(*m_loop);
  ASSERT_TRUE(unknown.Create());
  // The .invalid domain is reserved and never resolves. The failed lookup is reported through
  // OnConnect like a failed connection, as 11001, WSAHOST_NOT_FOUND.
  unknown.Connect("nowhere.invalid", port);
  ASSERT_TRUE(RunFor([&] { return !unknown.events.empty(); }));
  EXPECT_EQ(unknown.events.front(), "connect 11001");
}

}  // namespace
}  // namespace veltroy
