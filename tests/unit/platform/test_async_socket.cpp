/*
 * Drives CAsyncSocket over real local sockets and checks which notifications arrive, in what
 * number and with which error. A recording subclass logs the notifications and can run a hook
 * inside them, while the test turns the poll loop with WaitFor until something has happened and
 * with RunRounds to show that nothing more does. Sockets are either created and connected, or
 * attached to one end of a ready pair whose other end the test works by hand. The last test checks
 * the error number mapping by itself.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async_socket.h"
#include "platform/event_loop.h"
#include "platform/socket_errors.h"
#include "support_loop_wait.h"

namespace veltroy {
namespace {

using testing::AcceptNow;
using testing::BindLoopback;
using testing::CFd;
using testing::RunRounds;
using testing::TcpPair;
using testing::UnixPair;
using testing::WaitFor;

// Records every notification; each may run an extra action.
class CRecordingSocket : public CAsyncSocket {
 public:
  using CAsyncSocket::CAsyncSocket;

  void OnConnect(int err) override {
    connects.push_back(err);
    if (onConnect) onConnect(err);
  }
  void OnReceive(int err) override {
    ++receives;
    // Errors are never expected here: a broken connection has to show up in OnClose instead.
    EXPECT_EQ(err, 0);
    if (onReceive) onReceive();
  }
  void OnSend(int err) override {
    sends.push_back(err);
    if (onSend) onSend();
  }
  void OnClose(int err) override {
    closes.push_back(err);
    if (onClose) onClose(err);
  }

  // Reads once, as the frame reader does: one receive per notification.
  int ReadOne(size_t chunk = 1) {
    char buf[256];
    // At most 256 bytes are read, whatever the chunk. A result of 0 counts as the end of the
    // stream, and -1 changes neither data nor endsSeen.
    int n = Receive(buf, static_cast<int>(std::min(chunk, sizeof buf)));
    if (n > 0) data.append(buf, static_cast<size_t>(n));
    if (n == 0) ++endsSeen;
    return n;
  }

  std::vector<int> connects, sends, closes;
  int receives = 0;
  int endsSeen = 0;
  std::string data;
  std::function<void(int)> onConnect, onClose;
  std::function<void()> onReceive, onSend;
};

class AsyncSocketTest : public ::testing::Test {
 protected:
  // Belongs to the fixture, so it outlives the sockets that a test body creates on it.
  std::unique_ptr<IEventLoop> m_loop = MakePollLoop();
};

TEST_F(AsyncSocketTest, ConnectCompletesThroughTheLoopThenReportsWritable) {
  uint16_t port = 0;
  CFd listener = BindLoopback(port);
  CRecordingSocket s(*m_loop);
  ASSERT_TRUE(s.Create());
  // False with kWsaEWouldBlock means the attempt is under way; the outcome comes later through
  // OnConnect.
  EXPECT_FALSE(s.Connect("127.0.0.1", port));
  EXPECT_EQ(s.GetLastError(), kWsaEWouldBlock);
  EXPECT_TRUE(s.connects.empty()) << "never delivered inside Connect";
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return !s.connects.empty() && !s.sends.empty(); }));
  EXPECT_EQ(s.connects, std::vector<int>{0});
  EXPECT_EQ(s.sends, std::vector<int>{0});

  // Connected both ways: a byte from the accepted end arrives as OnReceive.
  CFd peer = AcceptNow(listener.Get());
  ASSERT_GE(peer.Get(), 0);
  s.onReceive = [&] { s.ReadOne(); };
  ASSERT_EQ(write(peer.Get(), "z", 1), 1);
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return s.data == "z"; }));
  EXPECT_EQ(s.Send("ok", 2), 2);
  char buf[2];
  EXPECT_EQ(recv(peer.Get(), buf, 2, MSG_WAITALL), 2);
  // An idle connected socket is nearly always writable, so a write watch left on would add an
  // OnSend in these rounds.
  RunRounds(*m_loop, 20);
  EXPECT_EQ(s.sends.size(), 1u) << "the write watch is off while nothing is blocked";
  EXPECT_EQ(s.connects.size(), 1u);
}

TEST_F(AsyncSocketTest, ConnectFailuresArriveAsOnConnect) {
  uint16_t refusedPort = 0;
  CFd bound = BindLoopback(refusedPort, /*listening=*/false);  // held: nobody else may listen there
  // Even a port that refuses, an empty host or port 0 must not fail inside Connect: each case
  // first reports kWsaEWouldBlock and then its own error through the loop. Names under .invalid
  // are reserved and never resolve, here also with mixed case and a trailing dot.
  struct Case {
    const char* host;
    unsigned port;
    int expected;
  } cases[] = {
      {"127.0.0.1", refusedPort, kWsaEConnRefused},
      {"no-such-host.invalid", 5210, kWsaHostNotFound},
      {"NoSuchHost.Invalid.", 5210, kWsaHostNotFound},
      {"", 5210, kWsaHostNotFound},
      {"127.0.0.1", 0, kWsaEAddrNotAvail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    CRecordingSocket s(*m_loop);
    ASSERT_TRUE(s.Create());
    EXPECT_FALSE(s.Connect(c.host, c.port));
    EXPECT_EQ(s.GetLastError(), kWsaEWouldBlock);
    EXPECT_TRUE(s.connects.empty());
    ASSERT_TRUE(WaitFor(*m_loop, [&] { return !s.connects.empty(); }));
    EXPECT_EQ(s.connects, std::vector<int>{c.expected});
    // A failed attempt is reported once and ends there, with neither an OnSend nor an OnClose
    // after it.
    RunRounds(*m_loop, 10);
    EXPECT_EQ(s.connects.size(), 1u);
    EXPECT_TRUE(s.sends.empty());
    EXPECT_TRUE(s.closes.empty());
  }
}

TEST_F(AsyncSocketTest, Ipv6LiteralGetsASocketOfItsFamily) {
  CFd listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof sa;
  if (listener.Get() < 0 || bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener.Get(), 4) != 0 || getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    GTEST_SKIP() << "no IPv6 loopback here";
  CRecordingSocket s(*m_loop);
  ASSERT_TRUE(s.Create());  // an IPv4 socket until the address says otherwise
  // An IPv4 socket cannot reach ::1, so one of the other family has to take its place. The number
  // kept here shows that Handle() stays the same across that change.
  const int handle = s.Handle();
  EXPECT_FALSE(s.Connect("::1", ntohs(sa.sin6_port)));
  EXPECT_EQ(s.GetLastError(), kWsaEWouldBlock);
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return !s.connects.empty(); }));
  EXPECT_EQ(s.connects, std::vector<int>{0});
  EXPECT_EQ(s.Handle(), handle);
}

TEST_F(AsyncSocketTest, ConnectTimesOutWhenNobodyAnswers) {
  // A listener with a full backlog drops further SYNs: the connect hangs.
  uint16_t port = 0;
  CFd listener = BindLoopback(port, false);
  // BindLoopback was told not to listen so that the backlog can be 0 here, which leaves room for
  // just one waiting connection.
  ASSERT_EQ(listen(listener.Get(), 0), 0);
  CFd filler(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  // The filler is never accepted, so it holds that one place until the test ends.
  ASSERT_EQ(connect(filler.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  CRecordingSocket s(*m_loop);
  s.SetConnectTimeout(100);
  ASSERT_TRUE(s.Create());
  EXPECT_FALSE(s.Connect("127.0.0.1", port));
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return !s.connects.empty(); }));
  EXPECT_EQ(s.connects, std::vector<int>{kWsaETimedOut});
  RunRounds(*m_loop, 10);
  EXPECT_EQ(s.connects.size(), 1u);
}

// Walks one socket through its states: not created gives kWsaENotSock, a second Connect during the
// first gives kWsaEAlready, and one after success gives kWsaEIsConn. The refused calls leave the
// running attempt alone and add no notification, so connects ends as {0}.
TEST_F(AsyncSocketTest, ConnectRefusesAtOnceOnlyForTheSocketsOwnState) {
  uint16_t port = 0;
  CFd listener = BindLoopback(port);
  CRecordingSocket s(*m_loop);
  EXPECT_FALSE(s.Connect("127.0.0.1", port));
  EXPECT_EQ(s.GetLastError(), kWsaENotSock);
  ASSERT_TRUE(s.Create());
  EXPECT_FALSE(s.Create());
  EXPECT_FALSE(s.Connect("127.0.0.1", port));
  EXPECT_FALSE(s.Connect("127.0.0.1", port));
  EXPECT_EQ(s.GetLastError(), kWsaEAlready);
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return !s.connects.empty(); }));
  EXPECT_FALSE(s.Connect("127.0.0.1", port));
  EXPECT_EQ(s.GetLastError(), kWsaEIsConn);
  EXPECT_EQ(s.connects, std::vector<int>{0});
}

TEST_F(AsyncSocketTest, HostNameIsResolvedOffTheLoopAndEveryAddressTried) {
  // "localhost" may list ::1 first; the listener is IPv4 only, so that also
  // exercises moving on to the next address.
  uint16_t port = 0;
  CFd listener = BindLoopback(port);
  CRecordingSocket s(*m_loop);
  ASSERT_TRUE(s.Create());
  EXPECT_FALSE(s.Connect("localhost", port));
  EXPECT_EQ(s.GetLastError(), kWsaEWouldBlock);
  ASSERT_TRUE(WaitFor(
      *m_loop, [&] { return !s.connects.empty(); }, 30000));
  EXPECT_EQ(s.connects, std::vector<int>{0});
  EXPECT_GE(AcceptNow(listener.Get()).Get(), 0);
}

TEST_F(AsyncSocketTest, ClosedOrDestroyedWhileResolvingHearsNothing) {
  uint16_t port = 0;
  CFd listener = BindLoopback(port);
  auto doomed = std::make_unique<CRecordingSocket>(*m_loop);
  CRecordingSocket closed(*m_loop);
  // Silence cannot be waited for. The witness resolves the same name and starts last, so its
  // OnConnect marks a point by which the other two would have had time to be heard.
  CRecordingSocket witness(*m_loop);
  ASSERT_TRUE(doomed->Create());
  ASSERT_TRUE(closed.Create());
  ASSERT_TRUE(witness.Create());
  doomed->Connect("localhost", port);
  closed.Connect("localhost", port);
  closed.Close();
  closed.Close();
  // No check follows for this one: a late result for it would touch freed memory rather than fail
  // an expectation.
  doomed.reset();
  witness.Connect("localhost", port);
  ASSERT_TRUE(WaitFor(
      *m_loop, [&] { return !witness.connects.empty(); }, 30000));
  RunRounds(*m_loop, 10);
  EXPECT_TRUE(closed.connects.empty());
  EXPECT_EQ(witness.connects, std::vector<int>{0});
}

TEST_F(AsyncSocketTest, FailoverFromInsideOnConnect) {
  // The client socket's failover: Close, Create and Connect again from the
  // failed attempt's notification; the new attempt is reported on its own.
  uint16_t refusedPort = 0, goodPort = 0;
  CFd bound = BindLoopback(refusedPort, false);
  CFd listener = BindLoopback(goodPort);
  CRecordingSocket s(*m_loop);
  s.onConnect = [&](int err) {
    // The hook also runs for the second attempt. Without this return, its success would close the
    // good connection and start over.
    if (err == 0) return;
    s.Close();
    ASSERT_TRUE(s.Create());
    EXPECT_FALSE(s.Connect("127.0.0.1", goodPort));
    EXPECT_EQ(s.GetLastError(), kWsaEWouldBlock);
  };
  ASSERT_TRUE(s.Create());
  s.Connect("127.0.0.1", refusedPort);
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return s.connects.size() == 2; }));
  EXPECT_EQ(s.connects, (std::vector<int>{kWsaEConnRefused, 0}));
}

// Both kinds of stream the installer meets in tests: loopback TCP and a
// socket pair.
class StreamTest : public AsyncSocketTest, public ::testing::WithParamInterface<bool> {
 protected:
  // True gives TCP and false a socket pair, so each StreamTest case runs once on either. Release
  // gives up the first end, leaving m_sock as its one owner; the second end stays with the test as
  // the peer.
  void SetUp() override {
    auto pair = GetParam() ? TcpPair() : UnixPair();
    m_peer = std::move(pair.second);
    ASSERT_TRUE(m_sock.Attach(pair.first.Release()));
  }
  void PeerWrite(const std::string& bytes) {
    // A short write counts as a failure. ASSERT_EQ leaves only this helper, so the calling test
    // still goes on.
    ASSERT_EQ(write(m_peer.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  CFd m_peer;
  // Built after m_loop, which lives in the base class, and destroyed before it; the socket needs
  // the loop for its whole life.
  CRecordingSocket m_sock{*m_loop};
};

TEST_P(StreamTest, OnReceiveRepeatsWhileUnreadDataRemains) {
  m_sock.onReceive = [&] { m_sock.ReadOne(1); };
  PeerWrite("hello");
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return m_sock.data == "hello"; }));
  // Five bytes at one per notification make five calls.
  EXPECT_EQ(m_sock.receives, 5);
  RunRounds(*m_loop, 20);
  EXPECT_EQ(m_sock.receives, 5) << "nothing left to read: no further notification";

  // A notification that reads nothing is repeated (the data is still there).
  int idle = 0;
  // Calls 1 and 2 read nothing and call 3 takes both bytes, so idle stops at 3.
  m_sock.onReceive = [&] {
    if (++idle == 3) m_sock.ReadOne(2);
  };
  PeerWrite("!!");
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return m_sock.data == "hello!!"; }));
  EXPECT_EQ(idle, 3);
}

TEST_P(StreamTest, PeerCloseGivesOneOnCloseAndNoSpinning) {
  m_sock.onReceive = [&] { m_sock.ReadOne(2); };
  PeerWrite("abc");
  m_peer.Reset();
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return !m_sock.closes.empty(); }));
  // The peer had closed before the loop ran at all, yet the bytes still buffered must come before
  // OnClose.
  EXPECT_EQ(m_sock.data, "abc");
  RunRounds(*m_loop, 200);
  EXPECT_EQ(m_sock.closes, std::vector<int>{0});
  // Reads of two bytes give "ab", then "c", then perhaps one that finds the end: three calls at
  // most. The bound is not exact because the hang-up may be noticed without that last read.
  EXPECT_LE(m_sock.receives, 3) << "the read watch is off after the end of the stream";
  EXPECT_LE(m_sock.endsSeen, 1);
  // A receive after the end says so again but does not repeat the close.
  EXPECT_EQ(m_sock.ReadOne(), 0);
  RunRounds(*m_loop, 5);
  EXPECT_EQ(m_sock.closes.size(), 1u);
}

TEST_P(StreamTest, WouldBlockThenOneOnSendWhenTheWayIsClear) {
  int small = 4096;
  setsockopt(m_sock.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string chunk(4096, 'q');
  size_t sent = 0;
  for (int i = 0; i < 100000; ++i) {
    // Send may take only part of a chunk, so the returned counts are added up for the comparison
    // with drained. The loop is meant to end at the first -1; the count of 100000 only keeps it
    // finite.
    int n = m_sock.Send(chunk.data(), static_cast<int>(chunk.size()));
    if (n < 0) break;
    sent += static_cast<size_t>(n);
  }
  ASSERT_EQ(m_sock.GetLastError(), kWsaEWouldBlock);
  RunRounds(*m_loop, 10);
  EXPECT_TRUE(m_sock.sends.empty()) << "still full: no OnSend yet";

  // Drain the peer; the blocked write becomes one OnSend.
  m_sock.onSend = [] {};
  size_t drained = 0;
  std::vector<char> buf(65536);
  // The peer's descriptor is blocking, so the handler reads once per readiness report; a second
  // read with nothing left would stall the loop and the socket under test with it.
  m_loop->WatchFd(m_peer.Get(), IEventLoop::kRead, [&](unsigned) {
    ssize_t n = read(m_peer.Get(), buf.data(), buf.size());
    if (n > 0) drained += static_cast<size_t>(n);
  });
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return drained == sent && !m_sock.sends.empty(); }));
  RunRounds(*m_loop, 20);
  // The handler refers to buf and drained, so the watch must go before they leave scope.
  m_loop->UnwatchFd(m_peer.Get());
  EXPECT_EQ(m_sock.sends, std::vector<int>{0}) << "the write watch went off before OnSend";
}

TEST_P(StreamTest, CloseFromInsideOnReceiveEndsEveryNotification) {
  m_sock.onReceive = [&] {
    // Takes "x" and leaves "yz" and the peer's close pending. After Close neither may be reported,
    // so receives stays at 1 and closes stays empty. The second Close must do no harm.
    m_sock.ReadOne(1);
    m_sock.Close();
    m_sock.Close();
  };
  PeerWrite("xyz");
  m_peer.Reset();
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return m_sock.receives > 0; }));
  RunRounds(*m_loop, 20);
  EXPECT_EQ(m_sock.receives, 1);
  EXPECT_TRUE(m_sock.closes.empty());
  EXPECT_FALSE(m_sock.IsOpen());
  // A closed socket answers -1 even for a length of 0, since 0 would look like the end of a
  // stream.
  EXPECT_EQ(m_sock.Receive(nullptr, 0), -1);
  EXPECT_EQ(m_sock.GetLastError(), kWsaENotSock);
}

TEST_P(StreamTest, CloseCancelsAnOnCloseAlreadyOnItsWay) {
  m_peer.Reset();
  m_sock.onReceive = [&] {
    // The end of the stream queues OnClose(0); closing drops it.
    EXPECT_EQ(m_sock.ReadOne(), 0);
    m_sock.Close();
  };
  // A socket pair reports the hang-up without a read: both paths end closed.
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return m_sock.receives > 0 || !m_sock.closes.empty(); }));
  RunRounds(*m_loop, 20);
  // Either OnReceive ran and closed the socket (0 + 1), or the hang-up came straight as OnClose (1
  // + 0). A sum of 2 would mean that a queued OnClose outlived Close.
  EXPECT_LE(m_sock.closes.size() + static_cast<size_t>(m_sock.receives), 1u);
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "SocketPair"; });

TEST_F(AsyncSocketTest, ANestedLoopInsideANotificationKeepsOtherSocketsGoing) {
  // A message box opened from OnReceive: the other socket's data, and the
  // rest of this socket's, arrive while it is open.
  auto [a, peerA] = UnixPair();
  auto [b, peerB] = UnixPair();
  CRecordingSocket sa(*m_loop), sb(*m_loop);
  ASSERT_TRUE(sa.Attach(a.Release()));
  ASSERT_TRUE(sb.Attach(b.Release()));
  bool boxClosed = false;
  sb.onReceive = [&] { sb.ReadOne(4); };
  sa.onReceive = [&] {
    // OnReceive is entered again while its first call waits in RunUntil. The first call reads "1"
    // and goes on; the second reads "2", finds two bytes in data and returns here, so no further
    // loop is nested. That gives sa two calls and sb one.
    if (sa.ReadOne(1) != 1 || sa.data.size() > 1) return;
    ASSERT_EQ(write(peerB.Get(), "ping", 4), 4);
    boxClosed = m_loop->RunUntil([&] { return sb.data == "ping" && sa.data == "12"; });
  };
  ASSERT_EQ(write(peerA.Get(), "12", 2), 2);
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return boxClosed; }));
  RunRounds(*m_loop, 10);
  EXPECT_EQ(sa.receives, 2);
  EXPECT_EQ(sb.receives, 1);
}

TEST_F(AsyncSocketTest, ResetByPeerGivesOnCloseWithTheError) {
  auto [client, server] = TcpPair();
  CRecordingSocket s(*m_loop);
  s.onReceive = [&] { s.ReadOne(); };
  ASSERT_TRUE(s.Attach(client.Release()));
  linger hard{1, 0};  // close with a reset
  setsockopt(server.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  server.Reset();
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return !s.closes.empty(); }));
  RunRounds(*m_loop, 50);
  EXPECT_EQ(s.closes, std::vector<int>{kWsaEConnReset});
  // A reset is reported through OnClose alone; it must not first appear as something to read.
  EXPECT_EQ(s.receives, 0);
}

TEST_F(AsyncSocketTest, OwnerMayDestroyTheSocketFromAPostedCall) {
  // Released after OnConnect while its OnSend(0) is still queued, and after
  // OnClose: nothing queued may touch the freed object (ASan watches).
  uint16_t port = 0;
  CFd listener = BindLoopback(port);
  auto s = std::make_unique<CRecordingSocket>(*m_loop);
  bool released = false;
  s->onConnect = [&](int) {
    // The reset is posted because destroying the socket here would free the object, and the hook
    // stored in it, while both are still running.
    m_loop->Post([&] {
      s.reset();
      released = true;
    });
  };
  ASSERT_TRUE(s->Create());
  s->Connect("127.0.0.1", port);
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return released; }));
  RunRounds(*m_loop, 10);

  auto [client, server] = TcpPair();
  auto t = std::make_unique<CRecordingSocket>(*m_loop);
  int closes = 0;
  // All three bytes fit in one read, so what remains is the end of the stream and its single
  // OnClose.
  t->onReceive = [&] { t->ReadOne(16); };
  t->onClose = [&](int) {
    ++closes;
    t->Close();
    m_loop->Post([&] { t.reset(); });
  };
  ASSERT_TRUE(t->Attach(client.Release()));
  ASSERT_EQ(write(server.Get(), "bye", 3), 3);
  server.Reset();
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return t == nullptr; }));
  RunRounds(*m_loop, 10);
  EXPECT_EQ(closes, 1);
}

TEST_F(AsyncSocketTest, SendAndReceiveOnAClosedOrUnconnectedSocketFail) {
  CRecordingSocket s(*m_loop);
  char b = 0;
  // Without a descriptor the error is kWsaENotSock; once Create has made one that is not
  // connected, it is kWsaENotConn.
  EXPECT_EQ(s.Send(&b, 1), -1);
  EXPECT_EQ(s.GetLastError(), kWsaENotSock);
  ASSERT_TRUE(s.Create());
  EXPECT_EQ(s.Send(&b, 1), -1);
  EXPECT_EQ(s.GetLastError(), kWsaENotConn);
  EXPECT_EQ(s.Receive(&b, 1), -1);
  EXPECT_EQ(s.GetLastError(), kWsaENotConn);
}

TEST_F(AsyncSocketTest, WritingToAResetConnectionIsAnErrorNotASignal) {
  auto [client, server] = TcpPair();
  CRecordingSocket s(*m_loop);
  ASSERT_TRUE(s.Attach(client.Release()));
  linger hard{1, 0};
  setsockopt(server.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  server.Reset();
  ASSERT_TRUE(WaitFor(*m_loop, [&] { return !s.closes.empty(); }));
  std::string chunk(1024, 'x');
  int n = 0;
  // By default such a write raises SIGPIPE, which would end the test program; it has to come back
  // as -1 instead. Sending stops at the first failure, after four tries at most.
  for (int i = 0; i < 4 && n >= 0; ++i) n = s.Send(chunk.data(), static_cast<int>(chunk.size()));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(s.GetLastError(), kWsaEConnReset);
}

TEST(SocketErrors, ErrnoAndResolverCodesMapToWinSockNumbers) {
  // EPIPE and ECONNRESET share one number, so a write to a lost connection reads as a reset either
  // way. ENOENT, not a network error, must come out as kWsaENetDown.
  struct {
    int err, wsa;
  } cases[] = {
      {0, 0},
      {EAGAIN, kWsaEWouldBlock},
      {EWOULDBLOCK, kWsaEWouldBlock},
      {EINPROGRESS, kWsaEInProgress},
      {ECONNRESET, kWsaEConnReset},
      {EPIPE, kWsaEConnReset},
      {ETIMEDOUT, kWsaETimedOut},
      {ECONNREFUSED, kWsaEConnRefused},
      {ENETUNREACH, kWsaENetUnreach},
      {EHOSTUNREACH, kWsaEHostUnreach},
      {EADDRNOTAVAIL, kWsaEAddrNotAvail},
      {EADDRINUSE, kWsaEAddrInUse},
      {ENOTCONN, kWsaENotConn},
      {EINVAL, kWsaEInval},
      {ENOENT, kWsaENetDown},
  };
  for (const auto& c : cases) EXPECT_EQ(WinSockFromErrno(c.err), c.wsa) << "errno " << c.err;
  EXPECT_EQ(WinSockFromGai(0), 0);
  EXPECT_EQ(WinSockFromGai(EAI_NONAME), kWsaHostNotFound);
  EXPECT_EQ(WinSockFromGai(EAI_AGAIN), kWsaTryAgain);
  // EAI_SYSTEM says that the real cause is in errno, so the second argument decides the result.
  EXPECT_EQ(WinSockFromGai(EAI_SYSTEM, ETIMEDOUT), kWsaETimedOut);
}

}  // namespace
}  // namespace veltroy
