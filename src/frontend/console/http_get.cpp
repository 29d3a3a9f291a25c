#include "frontend/console/http_get.h"

#include <algorithm>
#include <cstdlib>

#include "net/proxy_handshake.h"
#include "platform/async_socket.h"
#include "platform/socket_errors.h"

namespace veltroy::console {

bool ParseHttpUrl(const std::string& strUrl, HttpUrl& out) {
  const std::string kScheme = "http://";
  if (strUrl.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string rest = strUrl.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  out.strTarget = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!out.strTarget.empty() && out.strTarget[0] == '?') out.strTarget = "/" + out.strTarget;
  size_t colon = authority.rfind(':');
  out.nPort = 80;
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    char* end = nullptr;
    long n = std::strtol(port.c_str(), &end, 10);
    // Refuses an empty port as in "h:", trailing characters as in "80x", and numbers outside 1 to
    // 65535. A number too big for long is clamped by strtol and fails the range check too.
    if (port.empty() || *end != '\0' || n <= 0 || n > 65535) return false;
    out.nPort = static_cast<unsigned>(n);
    authority.resize(colon);
  }
  if (authority.empty()) return false;
  // The request line must stay one line.
  for (char c : out.strTarget)
    if (c == '\r' || c == '\n' || c == ' ') return false;
  out.strHost = authority;
  return true;
}

std::string BuildGetRequest(const HttpUrl& url, const ProxySettings& proxy) {
  std::string host = url.strHost;
  if (url.nPort != 80) host += ":" + std::to_string(url.nPort);
  if (proxy.kind == ProxyKind::kHttp) {
    std::string auth;
    if (!proxy.user.empty()) auth = "Proxy-Authorization: Basic " + Base64(proxy.user + ":" + proxy.password) + "\r\n";
    return "GET http://" + host + url.strTarget + " HTTP/1.0\r\nHost: " + host + "\r\n" + auth +
           "User-Agent: veltroy-setup\r\nConnection: close\r\n\r\n";
  }
  return "GET " + url.strTarget + " HTTP/1.0\r\nHost: " + host +
         "\r\nUser-Agent: veltroy-setup\r\nConnection: close\r\n\r\n";
}

namespace {

class CGetSocket : public CAsyncSocket {
 public:
  CGetSocket(IEventLoop& loop, std::function<void(int)> done) : CAsyncSocket(loop), m_done(std::move(done)) {}
  std::string m_request;
  size_t m_sent = 0;
  // A SOCKS5 tunnel to open before the request.
  std::unique_ptr<CProxyHandshake> m_pTunnel;
  std::string m_head;  // the first bytes of the answer (status line)
  bool m_finished = false;

  void Finish(int status) {
    if (m_finished) return;
    m_finished = true;
    Close();
    // Report from a fresh call: the owner may free us in the callback.
    auto done = std::move(m_done);
    Loop().Post([done, status] { done(status); });
  }
  int Status() const {
    // "HTTP/1.x NNN"
    if (m_head.size() < 12 || m_head.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(m_head.substr(9, 3).c_str());
  }
  // Sends what the tunnel's handshake has to say, then (once it is open) the request.
  void Pump() {
    if (m_pTunnel) {
      const std::vector<uint8_t> out = m_pTunnel->TakeOutput();
      if (!out.empty()) {
        m_request.insert(m_nTunnelBytes, std::string(out.begin(), out.end()));
        m_nTunnelBytes += out.size();
      }
    }
    const size_t nUntil = m_pTunnel ? m_nTunnelBytes : m_request.size();
    while (m_sent < nUntil) {
      int n = Send(m_request.data() + m_sent, static_cast<int>(nUntil - m_sent));
      if (n < 0) {
        if (GetLastError() != kWsaEWouldBlock) Finish(0);
        return;
      }
      m_sent += static_cast<size_t>(n);
    }
  }
  void OnConnect(int nErrorCode) override {
    if (nErrorCode != 0) {
      Finish(0);
      return;
    }
    Pump();
  }
  void OnSend(int nErrorCode) override {
    if (nErrorCode != 0) {
      Finish(0);
      return;
    }
    Pump();
  }
  void OnReceive(int nErrorCode) override {
    if (nErrorCode != 0) {
      Finish(0);
      return;
    }
    char buf[4096];
    if (m_pTunnel) {
      const int n = Receive(buf, static_cast<int>(std::min(m_pTunnel->Want(), sizeof buf)));
      if (n < 0 && GetLastError() == kWsaEWouldBlock) return;
      if (n <= 0) {
        Finish(0);
        return;
      }
      switch (m_pTunnel->Feed(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n))) {
        case CProxyHandshake::EStep::kRefused:
          Finish(0);
          return;
        case CProxyHandshake::EStep::kDone:
          // The request follows the tunnel's opening in the same buffer.
          m_pTunnel.reset();
          m_request.erase(0, m_nTunnelBytes);
          m_sent = 0;
          break;
        case CProxyHandshake::EStep::kNeedMore:
          break;
      }
      Pump();
      return;
    }
    int n = Receive(buf, sizeof buf);
    if (n > 0) {
      if (m_head.size() < 64) m_head.append(buf, std::min<size_t>(static_cast<size_t>(n), 64 - m_head.size()));
    } else if (n == 0) {
      Finish(Status());
    } else if (GetLastError() != kWsaEWouldBlock) {
      Finish(0);
    }
  }
  void OnClose(int nErrorCode) override { Finish(nErrorCode == 0 && !m_pTunnel ? Status() : 0); }

 private:
  size_t m_nTunnelBytes = 0;  // handshake bytes at the front of m_request
  std::function<void(int)> m_done;
};

}  // namespace

struct CHttpGet::Impl {
  IEventLoop& loop;
  HttpUrl url;
  uint32_t nTimeoutMs;
  std::function<void(int)> done;
  std::unique_ptr<CGetSocket> pSocket;
  IEventLoop::TimerId timer = 0;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  ProxySettings proxy;
};

CHttpGet::CHttpGet(IEventLoop& loop, const HttpUrl& url, uint32_t nTimeoutMs, std::function<void(int)> done)
    : m_pImpl(new Impl{loop, url, nTimeoutMs, std::move(done), nullptr, 0, std::make_shared<bool>(true), {}}) {}

CHttpGet::~CHttpGet() {
  *m_pImpl->alive = false;
  // The timer callback uses Impl without checking alive, so the timer must not outlive it.
  if (m_pImpl->timer != 0) m_pImpl->loop.KillTimer(m_pImpl->timer);
  if (m_pImpl->pSocket) m_pImpl->pSocket->Close();
}

void CHttpGet::SetProxy(const ProxySettings& proxy) { m_pImpl->proxy = proxy; }

void CHttpGet::Start() {
  Impl* p = m_pImpl.get();
  std::weak_ptr<bool> alive = p->alive;
  auto finish = [p, alive](int status) {
    if (alive.expired() || !*alive.lock()) return;
    if (p->timer != 0) p->loop.KillTimer(p->timer);
    p->timer = 0;
    auto done = std::move(p->done);
    if (done) done(status);
  };
  p->pSocket = std::make_unique<CGetSocket>(p->loop, finish);
  p->pSocket->m_request = BuildGetRequest(p->url, p->proxy);
  if (p->proxy.kind == ProxyKind::kSocks5 || p->proxy.kind == ProxyKind::kSocks5h) {
    // The stats host goes to the proxy as given: reports do not resolve it here.
    p->pSocket->m_pTunnel = std::make_unique<CProxyHandshake>(p->proxy, p->url.strHost, p->url.nPort);
    if (p->pSocket->m_pTunnel->Step() == CProxyHandshake::EStep::kRefused) {
      p->pSocket->Finish(0);
      return;
    }
  }
  p->timer = p->loop.StartTimer(p->nTimeoutMs, false, [p] {
    p->timer = 0;
    if (p->pSocket) p->pSocket->Finish(0);
  });
  if (!p->pSocket->Create()) {
    p->pSocket->Finish(0);
    return;
  }
  const bool bProxy = p->proxy.Enabled();
  if (!p->pSocket->Connect(bProxy ? p->proxy.host : p->url.strHost, bProxy ? p->proxy.port : p->url.nPort) &&
      p->pSocket->GetLastError() != kWsaEWouldBlock)
    p->pSocket->Finish(0);
}

}  // namespace veltroy::console
