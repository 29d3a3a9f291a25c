// Proxy URLs, the environment's proxy variables and no_proxy, the tunnel
// handshakes byte for byte, and the bandwidth limit's bucket.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/proxy_handshake.h"
#include "net/proxy_settings.h"
#include "net/rate_limit.h"
#include "platform/system_proxy.h"

namespace veltroy {
namespace {

using EStep = CProxyHandshake::EStep;
using ERefusal = CProxyHandshake::ERefusal;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ProxyUrl, ParsesTheFormsUsersWrite) {
  struct Case {
    const char* url;
    ProxyKind kind;
    const char* host;
    unsigned port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://proxy.lan:3128", ProxyKind::kHttp, "proxy.lan", 3128, "", ""},
      {"proxy.lan:8080/", ProxyKind::kHttp, "proxy.lan", 8080, "", ""},
      {"http://proxy.lan", ProxyKind::kHttp, "proxy.lan", 80, "", ""},
      {"socks5://10.0.0.1", ProxyKind::kSocks5, "10.0.0.1", 1080, "", ""},
      {"SOCKS5H://u:p@h:1081", ProxyKind::kSocks5h, "h", 1081, "u", "p"},
      // A password holding '@' and ':' arrives escaped.
      {"http://ann:p%40ss%3Aw@[::1]:3128", ProxyKind::kHttp, "::1", 3128, "ann", "p@ss:w"},
      {"none", ProxyKind::kNone, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    ProxySettings p;
    std::string err;
    ASSERT_TRUE(ParseProxyUrl(c.url, p, err)) << c.url << ": " << err;
    EXPECT_EQ(p.kind, c.kind) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.user, c.user) << c.url;
    EXPECT_EQ(p.password, c.password) << c.url;
  }
  for (const char* bad : {"ftp://h:1", "http://:3128", "http://h:0", "http://h:65536", "http://h:12ab", "http://[::1",
                          "http://u:%zz@h", "socks4://h"}) {
    ProxySettings p;
    std::string err;
    EXPECT_FALSE(ParseProxyUrl(bad, p, err)) << bad;
    EXPECT_FALSE(err.empty()) << bad;
  }
}

TEST(ProxyUrl, ThePasswordIsNeverShown) {
  ProxySettings p;
  std::string err;
  ASSERT_TRUE(ParseProxyUrl("http://ann:hunter2@proxy:3128", p, err));
  EXPECT_EQ(p.Display(), "http://ann@proxy:3128");
  EXPECT_EQ(RedactProxyPassword("--proxy=socks5://ann:hunter2@proxy:1080"), "--proxy=socks5://ann:***@proxy:1080");
  EXPECT_EQ(RedactProxyPassword("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(RedactProxyPassword("--dir"), "--dir");
}

TEST(ProxyEnvironment, GeneralBeforeHttpsBeforeHttpAndNoProxyApplies) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;  // Display() of the route's proxy
  } cases[] = {
      {{{"http_proxy", "http://h1:1"}, {"https_proxy", "http://h2:2"}, {"all_proxy", "socks5h://h3:3"}},
       "socks5h://h3:3"},
      {{{"http_proxy", "http://h1:1"}, {"HTTPS_PROXY", "http://h2:2"}}, "http://h2:2"},
      {{{"HTTP_PROXY", "h1:8080"}}, "http://h1:8080"},
      {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}}, "http://lower:1"},
      // A variable that does not parse is skipped, not fatal.
      {{{"all_proxy", "gopher://x"}, {"http_proxy", "http://h1:1"}}, "http://h1:1"},
      {{}, "none"},
  };
  for (const Case& c : cases) {
    std::string warning;
    const ProxyRoute route = ProxyRouteFromEnvironment(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        warning);
    EXPECT_EQ(route.proxy.Display(), c.expected);
  }
  std::string warning;
  const ProxyRoute route = ProxyRouteFromEnvironment(
      [](const char* name) -> const char* {
        if (std::string(name) == "http_proxy") return "http://ann:secret@proxy:3128";
        if (std::string(name) == "NO_PROXY") return " .lan, 10.0.0.7 ,*.corp.example, [::1], host.test:5210";
        return nullptr;
      },
      warning);
  EXPECT_EQ(warning, "");
  for (const char* direct : {"a.lan", "lan", "10.0.0.7", "x.corp.example", "::1", "HOST.test"})
    EXPECT_FALSE(route.For(direct).Enabled()) << direct;
  for (const char* proxied : {"alan", "10.0.0.70", "corp.example.com", "127.0.0.1"})
    EXPECT_TRUE(route.For(proxied).Enabled()) << proxied;
  EXPECT_TRUE(NoProxyMatches(ParseNoProxy("*"), "anything"));
}

TEST(SystemProxyLists, TheTunnelTakesHttpsThenHttpThenSocks) {
  const struct {
    const char* list;
    const char* proxy;
  } cases[] = {
      {"proxy.corp:8080", "proxy.corp:8080"},
      {"http=h1:80;https=h2:443;socks=s:1080", "h2:443"},
      {"http=h1:80 socks=s:1080", "h1:80"},
      {"socks=s:1080", "socks5://s:1080"},
      {"ftp=f:21", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FromWinHttpLists(c.list, "").strProxy, c.proxy) << c.list;
  const SystemProxy sys = FromWinHttpLists("proxy:3128", "*.lan;10.0.0.1 <local>");
  EXPECT_EQ(sys.strBypass, "*.lan,10.0.0.1,<local>");
  std::vector<std::string> bypass = ParseNoProxy(sys.strBypass);
  EXPECT_TRUE(NoProxyMatches(bypass, "x.lan"));
  EXPECT_TRUE(NoProxyMatches(bypass, "10.0.0.1"));
  EXPECT_FALSE(NoProxyMatches(bypass, "local"));
}

ProxySettings Proxy(ProxyKind kind, const std::string& user = "", const std::string& password = "") {
  ProxySettings p;
  p.kind = kind;
  p.host = "proxy";
  p.port = 3128;
  p.user = user;
  p.password = password;
  return p;
}

// Feeds the answer as the socket does: never more than Want(); returns what
// was left unread.
std::string FeedAsSocket(CProxyHandshake& hs, const std::string& answer) {
  size_t pos = 0;
  while (hs.Step() == EStep::kNeedMore && pos < answer.size()) {
    const size_t n = std::min(hs.Want(), answer.size() - pos);
    EXPECT_GT(n, 0u);
    hs.Feed(reinterpret_cast<const uint8_t*>(answer.data()) + pos, n);
    pos += n;
  }
  return answer.substr(pos);
}

TEST(HttpConnect, SendsTheRequestAndStopsAtTheBlankLine) {
  CProxyHandshake hs(Proxy(ProxyKind::kHttp, "ann", "p@ss"), "10.1.2.3", 5210);
  EXPECT_EQ(hs.TakeOutput(), Bytes("CONNECT 10.1.2.3:5210 HTTP/1.1\r\nHost: 10.1.2.3:5210\r\n"
                                   "Proxy-Authorization: Basic YW5uOnBAc3M=\r\n\r\n"));
  // The server's first bytes right behind the answer stay in the socket.
  EXPECT_EQ(FeedAsSocket(hs, "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n\x01\x02server"),
            "\x01\x02server");
  EXPECT_EQ(hs.Step(), EStep::kDone);
  EXPECT_EQ(hs.Want(), 0u);

  CProxyHandshake v6(Proxy(ProxyKind::kHttp), "::1", 5210);
  EXPECT_EQ(v6.TakeOutput(), Bytes("CONNECT [::1]:5210 HTTP/1.1\r\nHost: [::1]:5210\r\n\r\n"));
}

TEST(HttpConnect, RefusalsSayWhy) {
  struct Case {
    const char* answer;
    ERefusal refusal;
    const char* reasonPart;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", ERefusal::kAuth,
       "407 Proxy Authentication Required"},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", ERefusal::kAuth, "401 Unauthorized"},
      {"HTTP/1.1 403 Access violation\r\n\r\n", ERefusal::kTunnel, "403 Access violation"},
      {"HTTP/1.1 502 Unable to connect\r\n\r\n", ERefusal::kTunnel, "502"},
      {"SSH-2.0-OpenSSH\r\n\r\n", ERefusal::kProtocol, "not HTTP"},
      {"HTTP/1.1 2000 OK\r\n\r\n", ERefusal::kProtocol, "not HTTP"},
  };
  for (const Case& c : cases) {
    CProxyHandshake hs(Proxy(ProxyKind::kHttp), "h", 1);
    FeedAsSocket(hs, c.answer);
    EXPECT_EQ(hs.Step(), EStep::kRefused) << c.answer;
    EXPECT_EQ(hs.Refusal(), c.refusal) << c.answer;
    EXPECT_NE(hs.Reason().find(c.reasonPart), std::string::npos) << hs.Reason();
  }
  // An answer without end is refused at its bound, not held for ever.
  CProxyHandshake hs(Proxy(ProxyKind::kHttp), "h", 1);
  FeedAsSocket(hs, "HTTP/1.1 200 OK\r\n" + std::string(CProxyHandshake::kMaxHttpAnswer, 'x'));
  EXPECT_EQ(hs.Refusal(), ERefusal::kProtocol);
}

TEST(Socks5, UserAndPasswordThenConnectByAddressOrName) {
  CProxyHandshake hs(Proxy(ProxyKind::kSocks5h, "ann", "pw"), "127.0.0.1", 5210);
  EXPECT_EQ(hs.TakeOutput(), (std::vector<uint8_t>{5, 2, 0, 2}));
  EXPECT_EQ(FeedAsSocket(hs, std::string("\x05\x02", 2)), "");
  EXPECT_EQ(hs.TakeOutput(), (std::vector<uint8_t>{1, 3, 'a', 'n', 'n', 2, 'p', 'w'}));
  FeedAsSocket(hs, std::string("\x01\x00", 2));
  EXPECT_EQ(hs.TakeOutput(), (std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 0x14, 0x5a}));
  // A reply naming its address by name: the length byte decides the rest.
  EXPECT_EQ(FeedAsSocket(hs, std::string("\x05\x00\x00\x03\x04host\x00\x50", 11) + "after"), "after");
  EXPECT_EQ(hs.Step(), EStep::kDone);

  CProxyHandshake named(Proxy(ProxyKind::kSocks5h), "install.example", 80);
  EXPECT_EQ(named.TakeOutput(), (std::vector<uint8_t>{5, 1, 0}));
  FeedAsSocket(named, std::string("\x05\x00", 2));
  std::vector<uint8_t> request = {5, 1, 0, 3, 15};
  for (char c : std::string("install.example")) request.push_back(static_cast<uint8_t>(c));
  request.push_back(0);
  request.push_back(80);
  EXPECT_EQ(named.TakeOutput(), request);
}

TEST(Socks5, RefusalsSayWhy) {
  struct Case {
    const char* user;
    std::string answer;
    ERefusal refusal;
    const char* reasonPart;
  } cases[] = {
      {"", std::string("\x05\xff", 2), ERefusal::kAuth, "asks for a user and password"},
      {"ann", std::string("\x05\x02\x01\x01", 4), ERefusal::kAuth, "refused the user and password"},
      {"", std::string("\x05\x00\x05\x05\x00\x01\x00", 7), ERefusal::kTunnel, "connection refused"},
      {"", std::string("\x05\x00\x05\x02\x00\x01\x00", 7), ERefusal::kTunnel, "not allowed"},
      {"", std::string("\x04\x00", 2), ERefusal::kProtocol, "SOCKS5"},
      {"", std::string("\x05\x02", 2), ERefusal::kProtocol, "did not offer"},
      {"", std::string("\x05\x00\x05\x00\x00\x07\x00", 7), ERefusal::kProtocol, "address type"},
  };
  for (const Case& c : cases) {
    CProxyHandshake hs(Proxy(ProxyKind::kSocks5h, c.user, "pw"), "10.0.0.1", 1);
    FeedAsSocket(hs, c.answer);
    EXPECT_EQ(hs.Step(), EStep::kRefused) << c.reasonPart;
    EXPECT_EQ(hs.Refusal(), c.refusal) << c.reasonPart;
    EXPECT_NE(hs.Reason().find(c.reasonPart), std::string::npos) << hs.Reason();
  }
  CProxyHandshake tooLong(Proxy(ProxyKind::kSocks5h, std::string(256, 'u')), "h", 1);
  EXPECT_EQ(tooLong.Refusal(), ERefusal::kAuth);
}

TEST(RateLimit, ParsesRatesAndRefusesNonsense) {
  const std::pair<const char*, uint64_t> good[] = {{"500K", 500 * 1024}, {"2M", 2 << 20},    {"1.5m", 3 << 19},
                                                   {"65536", 65536},     {"2MB/s", 2 << 20}, {"1G", 1 << 30}};
  for (const auto& [text, value] : good) {
    uint64_t n = 0;
    std::string err;
    EXPECT_TRUE(ParseRate(text, n, err)) << text << err;
    EXPECT_EQ(n, value) << text;
  }
  for (const char* bad : {"", "0", "fast", "-2M", "1.2.3K", "100", "2T", "M"}) {
    uint64_t n = 0;
    std::string err;
    EXPECT_FALSE(ParseRate(bad, n, err)) << bad;
  }
  EXPECT_EQ(FormatRate(2 << 20), "2 MiB");
  EXPECT_EQ(FormatRate(500 * 1024), "500 KiB");
}

TEST(RateLimit, HoldsTheRateOnAverageWhateverTheReadSize) {
  // A reader that takes what the socket gives (up to 64 KiB) whenever it
  // may, on a clock that jumps by the delays the bucket asks for.
  for (const size_t chunk : {size_t{1500}, size_t{16384}, size_t{65536}}) {
    CRateLimiter limiter(2 << 20);
    uint64_t now = 1000, received = 0;
    while (now < 1000 + 20000) {
      if (limiter.MayRead(now)) {
        limiter.Consume(chunk, now);
        received += chunk;
      } else {
        now += limiter.DelayMs(now);
      }
    }
    const double rate = static_cast<double>(received) / 20.0;
    EXPECT_NEAR(rate, 2 << 20, (2 << 20) * 0.02) << chunk;
  }
}

}  // namespace
}  // namespace veltroy
