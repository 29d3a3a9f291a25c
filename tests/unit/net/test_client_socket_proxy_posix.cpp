// The client socket through a proxy: the tunnel opens before the sink hears
// of the connection, the server's first bytes right behind the proxy's
// answer reach the frame reader, a refused tunnel moves on to the next
// server, a refused password ends the attempts at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>

#include "support_net.h"

namespace veltroy::nettest {
namespace {

using Events = std::vector<std::string>;

// A scripted HTTP proxy on the test's loop: each connection reads one
// request head, notes its first line and writes the next answer (then
// closes when the answer says so).
class ScriptedProxy {
 public:
  struct Answer {
    std::string bytes;
    bool bClose = false;
  };
  ScriptedProxy(IEventLoop& loop, std::deque<Answer> answers) : m_loop(loop), m_answers(std::move(answers)) {
    m_listen = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(m_listen.Get(), 8);
    socklen_t len = sizeof sa;
    ::getsockname(m_listen.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    m_loop.WatchFd(m_listen.Get(), IEventLoop::kRead, [this](unsigned) { Accept(); });
  }
  ~ScriptedProxy() {
    m_loop.UnwatchFd(m_listen.Get());
    for (auto& c : m_conns)
      if (c.fd.Get() >= 0) m_loop.UnwatchFd(c.fd.Get());
  }
  uint16_t port = 0;
  std::vector<std::string> requestLines;

 private:
  struct Conn {
    Fd fd;
    std::string head;
  };
  void Accept() {
    Fd fd(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.Get() < 0) return;
    const int raw = fd.Get();
    m_conns.push_back(Conn{std::move(fd), {}});
    const size_t i = m_conns.size() - 1;
    m_loop.WatchFd(raw, IEventLoop::kRead, [this, i](unsigned) { Read(i); });
  }
  void Read(size_t i) {
    Conn& c = m_conns[i];
    char buf[1024];
    const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) {
      m_loop.UnwatchFd(c.fd.Get());
      c.fd.Reset();
      return;
    }
    c.head.append(buf, static_cast<size_t>(n));
    if (c.head.find("\r\n\r\n") == std::string::npos || m_answers.empty()) return;
    requestLines.push_back(c.head.substr(0, c.head.find("\r\n")));
    const Answer a = m_answers.front();
    m_answers.pop_front();
    (void)!::send(c.fd.Get(), a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
    if (a.bClose) {
      m_loop.UnwatchFd(c.fd.Get());
      c.fd.Reset();
    }
  }
  IEventLoop& m_loop;
  std::deque<Answer> m_answers;
  Fd m_listen;
  std::deque<Conn> m_conns;
};

struct ProxyRig {
  explicit ProxyRig(std::deque<ScriptedProxy::Answer> answers) : proxy(*loop, std::move(answers)) {
    ProxyRoute route;
    route.proxy.kind = ProxyKind::kHttp;
    route.proxy.host = "127.0.0.1";
    route.proxy.port = proxy.port;
    sock.SetProxyRoute(route);
  }
  bool Start() {
    sock.m_connecting = true;
    const ServerEntry first = sock.CurrentServer();
    return sock.StartConnect(first.host, first.port);
  }
  bool WaitEvents(size_t n) {
    return WaitFor(*loop, [&] { return sink.events.size() >= n; });
  }
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  ScriptedProxy proxy;
  ServerList servers{ServerEntry{"10.9.9.1", 5210, 0, 0}, ServerEntry{"10.9.9.2", 5211, 0, 0}};
  RecordingSink sink;
  CClientSocket sock{*loop, &sink, &servers, 0};
};

// The server's accepting opening frame (88 bytes, frames up to 4096), as
// OpeningAccept builds it, spelt out: GCC 12 sees a bound that is not there
// when that vector is copied into a string here.
std::string OpeningText() {
  std::string f(88, '\0');
  f[4] = 1;      // count 1
  f[8] = 88;     // frame length
  f[10] = 78;    // body length
  f[12] = 1;     // version
  f[13] = 2;     // accepted
  f[15] = 0x10;  // 4096
  return f;
}

TEST(ProxyTunnel, ARefusedTunnelFailsOverAndTheServersFirstBytesAreKept) {
  ProxyRig rig({{"HTTP/1.1 502 Bad Gateway\r\n\r\n", true},
                {"HTTP/1.1 200 Connection established\r\n\r\n" + OpeningText(), false}});
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitEvents(2));
  RunRounds(*rig.loop, 5);
  // The opening frame came in the proxy's own write, right behind its answer.
  EXPECT_EQ(rig.sink.events, (Events{"connect 0", "ready"}));
  EXPECT_EQ(rig.proxy.requestLines,
            (std::vector<std::string>{"CONNECT 10.9.9.1:5210 HTTP/1.1", "CONNECT 10.9.9.2:5211 HTTP/1.1"}));
  EXPECT_EQ(rig.sock.ServerIndex(), 1);
  EXPECT_EQ(rig.sock.CurrentProxy().Display(), "http://127.0.0.1:" + std::to_string(rig.proxy.port));
}

TEST(ProxyTunnel, ARefusedPasswordEndsAtOnceWithItsReason) {
  ProxyRig rig({{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true}, {"HTTP/1.1 200 OK\r\n\r\n", false}});
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitEvents(1));
  RunRounds(*rig.loop, 5);
  EXPECT_EQ(rig.sink.events, Events{"connect 4420"});
  EXPECT_EQ(rig.proxy.requestLines.size(), 1u);  // no other server was tried
  EXPECT_EQ(rig.sock.ServerIndex(), 0);
  EXPECT_FALSE(rig.sock.m_connecting);
  EXPECT_NE(rig.sock.ProxyReason().find("407"), std::string::npos) << rig.sock.ProxyReason();
}

TEST(ProxyTunnel, AProxyThatHangsUpIsReportedAsTheProxysFault) {
  ProxyRig rig({{"", true}, {"", true}});
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitEvents(1));
  RunRounds(*rig.loop, 5);
  EXPECT_EQ(rig.sink.events, Events{"connect 4422"});
  EXPECT_EQ(rig.sock.ServerIndex(), 1);
  EXPECT_NE(rig.sock.ProxyReason().find("closed the connection"), std::string::npos) << rig.sock.ProxyReason();
}

TEST(ProxyTunnel, AServerInNoProxyIsReachedDirectly) {
  auto loop = MakePollLoop();
  ScriptedProxy server(*loop, {});  // here the server: it only accepts
  ServerList servers{ServerEntry{"127.0.0.1", server.port, 0, 0}};
  RecordingSink sink;
  CClientSocket sock(*loop, &sink, &servers, 0);
  ProxyRoute route;
  route.proxy.kind = ProxyKind::kHttp;
  route.proxy.host = "127.0.0.1";
  route.proxy.port = 1;  // nothing listens there
  route.noProxy = ParseNoProxy("127.0.0.1");
  sock.SetProxyRoute(route);
  sock.m_connecting = true;
  ASSERT_TRUE(sock.StartConnect("127.0.0.1", server.port));
  ASSERT_TRUE(WaitFor(*loop, [&] { return !sink.events.empty(); }));
  EXPECT_EQ(sink.events, Events{"connect 0"});
  EXPECT_FALSE(sock.CurrentProxy().Enabled());
}

}  // namespace
}  // namespace veltroy::nettest
