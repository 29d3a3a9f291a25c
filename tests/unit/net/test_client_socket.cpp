// The client socket: the opening check, forwarding to the sink, closing from
// inside reports, the carrier order and failover over loopback.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include "support_net.h"

namespace veltroy::nettest {
namespace {

using Events = std::vector<std::string>;

// A client socket on one end of a socket pair, its sink recording.
struct Rig {
  // Attach hands the socket an already connected descriptor, so StartConnect is never involved and
  // the sink's first event comes from the opening check, not from a connect.
  explicit Rig(bool closeOnClose = false) {
    sink.closeOnClose = closeOnClose;
    auto [a, b] = UnixPair();
    sock.Attach(a.Release());
    peer = std::make_unique<Peer>(b.Release());
    // OnSocketMessage and OnSocketProgress get no socket argument, so closeOnMessage and
    // closeOnProgress act only through the pointer stored here.
    sink.Watch(&sock);
  }
  // n counts every event since the sink was made, not new ones, and more than n also passes. Tests
  // that need an exact list run extra rounds and then compare it.
  bool WaitEvents(size_t n) {
    return WaitFor(*loop, [&] { return sink.events.size() >= n; });
  }
  // Declaration order matters: sock keeps pointers to the sink and the list and works on the loop,
  // so it must be built after them and destroyed before them.
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  ServerList servers{ServerEntry{"127.0.0.1", 1, 0, 0}};
  RecordingSink sink;
  CClientSocket sock{*loop, &sink, &servers, 0};
  std::unique_ptr<Peer> peer;
};

// Builds an opening frame whose length is that of the whole frame, 10-byte header included, so it
// must be at least 10. Opening(88, 1, 2) has a 78-byte body that starts with the number 78, the
// same shape as OpeningAccept. bodyLenDelta falsifies only that inner number; the frame header
// stays right. The size checks allow bodies too short for every field: Opening(13, 1, 2) has 3
// body bytes and so carries no type.
Bytes Opening(uint16_t length, uint8_t version, uint8_t type, int bodyLenDelta = 0, uint32_t id = 0) {
  Bytes body(length - 10, 0);
  if (body.size() >= 2) wire::PutU16(body.data(), static_cast<uint16_t>(length - 10 + bodyLenDelta));
  if (body.size() >= 3) body[2] = version;
  if (body.size() >= 4) body[3] = type;
  return Frame(id, 1, 0, body);
}

// Each bad frame must give its own code first and then "close 0". The list is the same when the
// sink closes the socket inside the first report, so that Close may neither swallow the second
// report nor add a third.
TEST(OpeningCheck, RejectedFramesAreReportedTwice) {
  struct Case {
    const char* name;
    Bytes frame;
    int code;
  };
  // The rows pin boundaries as well as codes. An accepting frame is exactly 88 bytes, so 87 and 89
  // both fail with 4408. With type 0 the length picks the code: 100 bytes gives 4407, 274 gives
  // 4410.
  const Case cases[] = {
      {"control number not 0", Opening(88, 1, 2, 0, 2), 4403},
      {"a message frame first", Frame(0x10001, 1, 0, Noise(20)), 4403},
      {"shorter than 14 bytes", Opening(13, 1, 2), 4404},
      {"header only", Header(0, 1, 0, 10), 4404},
      {"version 2", Opening(88, 2, 2), 4405},
      {"body length off by one", Opening(88, 1, 2, 1), 4406},
      {"refused, 100 bytes", Opening(100, 1, 0), 4407},
      {"accepted, 87 bytes", Opening(87, 1, 2), 4408},
      {"accepted, 89 bytes", Opening(89, 1, 2), 4408},
      {"type 1", Opening(88, 1, 1), 4409},
      {"refused, 274 bytes", Opening(274, 1, 0), 4410},
  };
  for (bool closeInReport : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (closeInReport ? " (sink closes)" : ""));
      Rig rig(closeInReport);
      rig.peer->Write(c.frame);
      ASSERT_TRUE(rig.WaitEvents(2));
      // The wait ends at the second event; these rounds give a surplus report time to appear
      // before the exact comparison.
      RunRounds(*rig.loop, 5);
      EXPECT_EQ(rig.sink.events, (Events{"close " + std::to_string(c.code), "close 0"}));
      EXPECT_FALSE(rig.sock.IsOpen());
      EXPECT_FALSE(rig.sock.LinkReady());
    }
  }
}

TEST(OpeningCheck, AcceptedFrameSetsTheLimitAndReportsReadyOnce) {
  Rig rig;
  rig.peer->Write(Frame(3, 1, 0, Noise(40)));  // ignored before the link is ready
  rig.peer->Write(OpeningAccept(4096));
  rig.peer->Write(Frame(0xC0000003, 1, 0, Noise(5)));  // and after
  ASSERT_TRUE(rig.WaitEvents(1));
  RunRounds(*rig.loop, 10);
  // The exact list also shows that the two extra frames, one on each side of the opening, cause no
  // progress, message or close event.
  EXPECT_EQ(rig.sink.events, Events{"ready"});
  EXPECT_TRUE(rig.sock.LinkReady());
  // The limit is the 16-bit value OpeningAccept stores at offset 4 of the body.
  EXPECT_EQ(rig.sock.MaxFrameLength(), 4096);
  EXPECT_TRUE(rig.sock.IsOpen());

  // A second opening frame is a protocol violation of the message layer.
  rig.peer->Write(OpeningAccept(4096));
  ASSERT_TRUE(rig.WaitEvents(2));
  EXPECT_EQ(rig.sink.events, (Events{"ready", "close 0"}));
}

TEST(ClientSocket, ForwardsMessagesProgressAndStatuses) {
  Rig rig;
  rig.peer->Write(OpeningAccept(4096));
  ASSERT_TRUE(rig.WaitEvents(1));
  const uint32_t id = 0xC0010000;  // a server notice
  const Bytes payload = Noise(5000);
  // The encoded message is 18 + 5000 = 5018 bytes. A 4096-byte frame carries 4086 of them, which
  // leaves 932 for the second frame, 942 with its header. Those are the lengths in the progress
  // events below.
  const auto frames = Split(id, Encoded({.msgId = id}, payload), 4096);
  rig.peer->Write(Concat(frames));
  ASSERT_TRUE(rig.WaitEvents(4));
  EXPECT_EQ(rig.sink.events,
            (Events{"ready", "progress 3221291008 2 0 4096", "progress 3221291008 2 1 942", "message 3221291008"}));
  ASSERT_EQ(rig.sink.msgs.size(), 1u);
  EXPECT_EQ(rig.sink.msgs[0].data, payload);

  // A status answering our request: 4401 whatever its code.
  ASSERT_TRUE(rig.sock.SendMsg(payload.data(), 12, 51000, 0x10001, 2));
  // The id is that of the request just sent, which is what makes this a 4401. The 77 does not show
  // up in the event, and the request is no longer open afterwards.
  rig.peer->Write(Status(0x10001, 77));
  ASSERT_TRUE(rig.WaitEvents(5));
  EXPECT_EQ(rig.sink.events.back(), "close 4401");
  EXPECT_FALSE(rig.sock.IsRequestOpen(0x10001));

  // A status for a server request already delivered: 4402.
  const uint32_t srv = 0x80010000;
  // "close 4401" was only a report: the same connection must still deliver this request.
  rig.peer->Write(Frame(srv, 1, 0, Encoded({.msgId = srv}, Bytes{1})));
  rig.peer->Write(Status(srv, 3));
  // Five events came before. The request adds a progress and a message event, and the status adds
  // the eighth.
  ASSERT_TRUE(rig.WaitEvents(8));
  EXPECT_EQ(rig.sink.events.back(), "close 4402");
  EXPECT_FALSE(rig.sock.IsServerMsgOpen(srv));
}

TEST(ClientSocket, MessageNotTakenIsAnsweredWithStatus4) {
  Rig rig;
  rig.sink.msgResult = false;
  rig.peer->Write(OpeningAccept(4096));
  ASSERT_TRUE(rig.WaitEvents(1));
  const uint32_t id = 0xC0010001;
  rig.peer->Write(Frame(id, 1, 0, Encoded({.msgId = id}, Bytes{1, 2, 3})));
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
  // Compares the whole 16-byte status frame. Being the first frame received, it also shows that
  // the client wrote nothing in reply to the opening.
  EXPECT_EQ(rig.peer->received()[0], Status(id, 4));
  EXPECT_TRUE(rig.sock.IsOpen());
}

TEST(ClientSocket, SinkMayCloseFromInsideAnyReport) {
  const uint32_t id = 0xC0010002;
  // 10 header bytes, 18 of message header and 1 of payload make the 29 in the expected progress
  // events.
  const Bytes msgFrame = Frame(id, 1, 0, Encoded({.msgId = id}, Bytes{9}));
  struct Case {
    const char* name;
    bool onMessage, onProgress, msgResult;
    Events events;
  };
  // Progress is reported before the message, so closing there suppresses the message event. No row
  // expects a "close" event: a Close made by the sink itself is not reported back to it.
  const Case cases[] = {
      {"closed in the message report, taken",
       true,
       false,
       true,
       {"ready", "progress 3221291010 1 0 29", "message 3221291010"}},
      {"closed in the message report, not taken",
       true,
       false,
       false,
       {"ready", "progress 3221291010 1 0 29", "message 3221291010"}},
      {"closed in the progress report", false, true, true, {"ready", "progress 3221291010 1 0 29"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sink.closeOnMessage = c.onMessage;
    rig.sink.closeOnProgress = c.onProgress;
    rig.sink.msgResult = c.msgResult;
    rig.peer->Write(OpeningAccept(4096));
    rig.peer->Write(msgFrame);
    rig.peer->Write(msgFrame);  // never read: the socket is closed by then
    ASSERT_TRUE(rig.WaitEvents(c.events.size()));
    RunRounds(*rig.loop, 10);
    EXPECT_EQ(rig.sink.events, c.events);
    EXPECT_FALSE(rig.sock.IsOpen());
    EXPECT_TRUE(rig.peer->Frames().empty());  // no status 4 on a closed socket
  }
}

// Without a sink the opening is still accepted, and a message is answered like one that the sink
// did not take, with status 4.
TEST(ClientSocket, NoSinkReportsNothingAndRefusesMessages) {
  auto loop = MakePollLoop();
  ServerList servers{ServerEntry{"127.0.0.1", 1, 0, 0}};
  CClientSocket sock(*loop, nullptr, &servers, 0);
  auto [a, b] = UnixPair();
  sock.Attach(a.Release());
  Peer peer(b.Release());
  const uint32_t id = 0xC0010003;
  peer.Write(OpeningAccept(4096));
  peer.Write(Frame(id, 1, 0, Encoded({.msgId = id}, Bytes{1})));
  ASSERT_TRUE(peer.WaitFrames(*loop, 1));
  EXPECT_EQ(peer.received()[0], Status(id, 4));
  // Nothing is checked after these two calls; returning from them with a null sink is the test.
  sock.OnConnect(10061);
  sock.OnClose(10054);
}

// ---- carrier order and failover --------------------------------------------

ServerList Numbered(const std::vector<uint8_t>& carriers) {
  // Each port is the entry's original position counted from 1, so Ports() on a reordered list
  // reads as the permutation itself.
  ServerList list;
  for (size_t i = 0; i < carriers.size(); ++i)
    list.push_back(ServerEntry{"127.0.0." + std::to_string(i + 1), static_cast<uint16_t>(i + 1), carriers[i], 0});
  return list;
}

std::vector<int> Ports(const ServerList& list) {
  std::vector<int> out;
  for (const auto& e : list) out.push_back(e.port);
  return out;
}

TEST(CarrierOrder, StablePartitionInPlace) {
  struct Case {
    int carrier;
    std::vector<int> order;
  };
  // Carrier 2 sits at positions 3 and 6 of the list below. Those two move to the front and the
  // others keep their relative order, giving 3, 6, 1, 2, 4, 5, 7.
  const Case cases[] = {
      {2, {3, 6, 1, 2, 4, 5, 7}},
      {1, {2, 5, 1, 3, 4, 6, 7}},
      {3, {4, 7, 1, 2, 3, 5, 6}},
      {0, {1, 2, 3, 4, 5, 6, 7}},
  };
  auto loop = MakePollLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.carrier);
    ServerList list = Numbered({0, 1, 2, 3, 1, 2, 3});
    // Construction alone reorders the caller's list through the pointer; no connect is needed.
    CClientSocket sock(*loop, nullptr, &list, c.carrier);
    EXPECT_EQ(Ports(list), c.order);
    EXPECT_EQ(sock.CurrentServer().port, c.order[0]);
    EXPECT_FALSE(sock.m_connecting);
  }
  // The order stays for sockets made later from the same list.
  ServerList list = Numbered({0, 1, 2, 3, 1, 2, 3});
  { CClientSocket first(*loop, nullptr, &list, 2); }
  // Carrier 0 moves nothing. If it were matched like the others, port 1, the one entry with
  // carrier 0, would come to the front here.
  CClientSocket second(*loop, nullptr, &list, 0);
  EXPECT_EQ(Ports(list), (std::vector<int>{3, 6, 1, 2, 4, 5, 7}));
}

// A port bound on every address but not listening: connects to it on any
// 127.0.0.x are refused while we hold it.
struct RefusingPort {
  RefusingPort() {
    fd = StreamSocket();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The address had port 0, so bind let the system choose one; getsockname reads it back, in
    // network byte order.
    socklen_t len = sizeof sa;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  Fd fd;
  uint16_t port = 0;
};

struct Listener {
  Listener() {
    fd = StreamSocket();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd.Get(), 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // The accepted socket is non-blocking but the listener is not, so this call waits if no
  // connection is pending. Call it after the client has reported its connect.
  Fd Accept() {
#ifdef _WIN32
    const SOCKET s = ::accept(static_cast<SOCKET>(fd.Get()), nullptr, nullptr);
    if (s == INVALID_SOCKET) return Fd();
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return Fd(static_cast<int>(s));
#else
    return Fd(::accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
#endif
  }
  Fd fd;
  uint16_t port = 0;
};

struct FailoverRig {
  // The socket is made here, not with the rig, because its constructor reorders servers by carrier
  // and the test fills in both first. For the same reason the first server is read from
  // CurrentServer() and not from the front of the list as written. m_connecting must be true
  // before the attempt, since it decides whether an error close moves on to the next server.
  bool Start() {
    sock = std::make_unique<CClientSocket>(*loop, &sink, &servers, carrier);
    sock->m_connecting = true;
    const ServerEntry first = sock->CurrentServer();
    int err = 0;
    return sock->StartConnect(first.host, first.port, &err);
  }
  bool WaitEvents(size_t n) {
    return WaitFor(*loop, [&] { return sink.events.size() >= n; });
  }
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  RefusingPort refusing;
  ServerList servers;
  int carrier = 0;
  RecordingSink sink;
  // Declared last so that it is destroyed first, while the loop, list and sink it uses still
  // exist.
  std::unique_ptr<CClientSocket> sock;
};

TEST(Failover, SevenRefusalsEndInOneReport) {
  FailoverRig rig;
  for (int i = 1; i <= 7; ++i)
    rig.servers.push_back(ServerEntry{"127.0.0." + std::to_string(i), rig.refusing.port, 0, 0});
  ASSERT_TRUE(rig.Start());
  EXPECT_TRUE(rig.sock->m_connecting);
  ASSERT_TRUE(rig.WaitEvents(1));
  RunRounds(*rig.loop, 10);
  // The first six refusals only move to the next server; the seventh has none left and is
  // reported. Errors use Winsock numbers on every platform, 10061 being connection refused.
  EXPECT_EQ(rig.sink.events, Events{"connect 10061"});
  EXPECT_FALSE(rig.sock->m_connecting);
  EXPECT_EQ(rig.sock->ServerIndex(), 6);
  EXPECT_EQ(rig.sock->CurrentServer().host, "127.0.0.7");
}

TEST(Failover, ThirdServerOfTheReorderedListAccepts) {
#ifdef _WIN32
  GTEST_SKIP() << "wine closes a socket with a zero linger time cleanly instead of resetting the connection";
#endif
  FailoverRig rig;
  Listener listener;
  // Carrier 2 first: the refusing .3 and .5, then the listener on .1 (third).
  rig.servers = {ServerEntry{"127.0.0.1", listener.port, 1, 0}, ServerEntry{"127.0.0.2", rig.refusing.port, 1, 0},
                 ServerEntry{"127.0.0.3", rig.refusing.port, 2, 0}, ServerEntry{"127.0.0.4", rig.refusing.port, 3, 0},
                 ServerEntry{"127.0.0.5", rig.refusing.port, 2, 0}};
  rig.carrier = 2;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitEvents(1));
  RunRounds(*rig.loop, 10);
  EXPECT_EQ(rig.sink.events, Events{"connect 0"});
  EXPECT_FALSE(rig.sock->m_connecting);
  // The index counts in the reordered list, .3, .5, .1, .2, .4, so 2 is the listener.
  EXPECT_EQ(rig.sock->ServerIndex(), 2);
  EXPECT_EQ(rig.sock->CurrentServer().host, "127.0.0.1");
  EXPECT_EQ(rig.sock->CurrentServer().port, listener.port);

  // After the connect, an error close is reported and nobody else is tried.
  Fd accepted = listener.Accept();
  ASSERT_GE(accepted.Get(), 0);
  // Lingering on with a zero time makes closing send a reset instead of a normal end of stream,
  // which the client sees as error 10054 and not as a clean close.
  linger lg{1, 0};
  ::setsockopt(accepted.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  accepted.Reset();  // a reset
  ASSERT_TRUE(rig.WaitEvents(2));
  RunRounds(*rig.loop, 10);
  EXPECT_EQ(rig.sink.events, (Events{"connect 0", "close 10054"}));
  // .2 and .4 are still untried, but a completed connect ends failover.
  EXPECT_EQ(rig.sock->ServerIndex(), 2);
}

// Failover on a close needs three things: m_connecting set, a nonzero code and a server left. In
// the second row 10060 at server 0 is not reported; server 1 is tried, refuses, and its 10061 is
// the one event. In the last row there is no next server, so 10060 itself is reported.
TEST(Failover, CloseNotifications) {
  struct Case {
    const char* name;
    bool connecting;
    int index;  // servers before it: index of the server in use
    int code;
    Events events;
    int indexAfter;
  };
  // Two refusing servers; the notification arrives while at `index`.
  const Case cases[] = {
      {"close 0 while connecting is reported", true, 0, 0, {"close 0"}, 0},
      {"an error while connecting fails over", true, 0, 10060, {"connect 10061"}, 1},
      {"an error after connecting is reported", false, 0, 10054, {"close 10054"}, 0},
      {"an error at the last server is reported", true, 1, 10060, {"close 10060"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailoverRig rig;
    rig.servers = {ServerEntry{"127.0.0.1", rig.refusing.port, 0, 0},
                   ServerEntry{"127.0.0.2", rig.refusing.port, 0, 0}};
    rig.sock = std::make_unique<CClientSocket>(*rig.loop, &rig.sink, &rig.servers, 0);
    for (int i = 0; i < c.index; ++i) rig.sock->OnConnect(10061);  // move along the list
    rig.sink.events.clear();
    // Moving along the list started a real attempt; closing drops it, so that its own refusal
    // cannot add an event. m_connecting is set after this so that OnClose sees the row's value.
    rig.sock->Close();
    rig.sock->m_connecting = c.connecting;
    rig.sock->OnClose(c.code);
    ASSERT_TRUE(rig.WaitEvents(c.events.size()));
    RunRounds(*rig.loop, 10);
    EXPECT_EQ(rig.sink.events, c.events);
    EXPECT_EQ(rig.sock->ServerIndex(), c.indexAfter);
  }
}

// With no descriptor to be had, no further attempt can even start: the
// socket must not wait for a completion that never comes.
TEST(Failover, AttemptsThatCannotStartAreSkipped) {
#ifdef _WIN32
  GTEST_SKIP() << "no descriptor limit to lower on Windows";
#elif defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (pipes) at every call.
  GTEST_SKIP() << "descriptor exhaustion cannot be combined with the sanitizers";
#endif
#ifndef _WIN32
  auto loop = MakePollLoop();
  ServerList servers = Numbered({0, 0, 0});
  RecordingSink sink;
  CClientSocket sock(*loop, &sink, &servers, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor number and the limit is one above the highest number
  // allowed. If 0 to 6 are in use, it returns 7, and a limit of 7 leaves no number for a new
  // socket while the open ones keep working.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  sock.m_connecting = true;
  sock.OnConnect(10061);  // the first server refused
  // Restored before any assertion, because a failing ASSERT returns from the test and would leave
  // the low limit to the tests after it.
  setrlimit(RLIMIT_NOFILE, &old);
  // The loop was never run, so the report must have been made inside OnConnect, after servers 2
  // and 3 both failed to start.
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].rfind("connect ", 0), 0u);
  EXPECT_NE(sink.events[0], "connect 0");
  EXPECT_NE(sink.events[0], "connect 10061");  // the error of the last attempt
  EXPECT_FALSE(sock.m_connecting);
  EXPECT_EQ(sock.ServerIndex(), 2);
#endif
}

TEST(Failover, StartConnectFailingAtOnceReportsTheError) {
  auto loop = MakePollLoop();
  ServerList servers{ServerEntry{"127.0.0.1", 1, 0, 0}};
  RecordingSink sink;
  CClientSocket sock(*loop, &sink, &servers, 0);
  int err = 0;
  // The loop never runs in this test, so this attempt's outcome is not processed and the socket is
  // still connecting when the second call is made.
  ASSERT_TRUE(sock.StartConnect("127.0.0.1", 1, &err));
  // A second attempt on a socket that is already connecting cannot start.
  err = 0;
  EXPECT_FALSE(sock.StartConnect("127.0.0.1", 1, &err));
  // err was set back to 0 before the call, so a nonzero value must come from the second attempt.
  EXPECT_NE(err, 0);
}

}  // namespace
}  // namespace veltroy::nettest
