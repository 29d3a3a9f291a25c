// HTTP CONNECT and SOCKS5 tunnel openings, bytes in and out.

#include "net/proxy_handshake.h"

#include <algorithm>
#include <cstring>

namespace veltroy {

namespace {

constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kMethodNone = 0x00, kMethodUserPass = 0x02, kMethodRefused = 0xff;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIpv4 = 1, kAtypName = 3, kAtypIpv6 = 4;
constexpr char kHttpEnd[] = "\r\n\r\n";

const char* SocksReplyWords(uint8_t rep) {
  static const char* const kWords[] = {
      "succeeded",           "general failure",       "connection not allowed by its rules",
      "network unreachable", "host unreachable",      "connection refused",
      "TTL expired",         "command not supported", "address type not supported"};
  return rep < sizeof kWords / sizeof kWords[0] ? kWords[rep] : "unknown reply code";
}

bool IsIpv6Literal(const std::string& host) { return host.find(':') != std::string::npos; }

}  // namespace

std::string Base64(const std::string& strText) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(strText.data());
  for (; i + 2 < strText.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < strText.size()) {
    const unsigned v = (p[i] << 16) | (i + 1 < strText.size() ? p[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < strText.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int ParseHttpStatusLine(const std::string& strLine) {
  // "HTTP/1.0 200 ..." or "HTTP/1.1 407 ...": three digits after one space.
  if (strLine.size() < 12 || strLine.compare(0, 7, "HTTP/1.") != 0 || strLine[8] != ' ') return -1;
  for (int i = 9; i < 12; ++i)
    if (strLine[i] < '0' || strLine[i] > '9') return -1;
  if (strLine.size() > 12 && strLine[12] != ' ') return -1;
  return (strLine[9] - '0') * 100 + (strLine[10] - '0') * 10 + (strLine[11] - '0');
}

CProxyHandshake::CProxyHandshake(const ProxySettings& proxy, const std::string& targetHost, unsigned targetPort)
    : m_proxy(proxy), m_strTarget(targetHost), m_nTargetPort(targetPort) {
  if (m_proxy.kind == ProxyKind::kHttp) {
    const std::string authority =
        (IsIpv6Literal(m_strTarget) ? "[" + m_strTarget + "]" : m_strTarget) + ":" + std::to_string(m_nTargetPort);
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!m_proxy.user.empty())
      req += "Proxy-Authorization: Basic " + Base64(m_proxy.user + ":" + m_proxy.password) + "\r\n";
    req += "\r\n";
    m_out.assign(req.begin(), req.end());
    m_phase = EPhase::kHttpAnswer;
    return;
  }
  if (m_proxy.kind != ProxyKind::kSocks5 && m_proxy.kind != ProxyKind::kSocks5h) {
    Refuse(ERefusal::kProtocol, "no proxy to speak to");
    return;
  }
  if (m_strTarget.empty() || m_strTarget.size() > kMaxSocksField) {
    Refuse(ERefusal::kProtocol, "the server's name is too long for SOCKS5");
    return;
  }
  if (m_proxy.user.size() > kMaxSocksField || m_proxy.password.size() > kMaxSocksField) {
    Refuse(ERefusal::kAuth, "the user name or password is longer than SOCKS5 allows (255 bytes)");
    return;
  }
  // Offer user and password only when we have them: a proxy that wants
  // them from a user who gave none refuses every method.
  if (m_proxy.user.empty()) {
    m_out = {kSocksVersion, 1, kMethodNone};
  } else {
    m_out = {kSocksVersion, 2, kMethodNone, kMethodUserPass};
  }
  m_phase = EPhase::kSocksMethod;
  m_nNeed = 2;
}

CProxyHandshake::CProxyHandshake(const ProxySettings& proxy, const std::string& targetHost, unsigned targetPort,
                                 const sockaddr_storage& resolved)
    : CProxyHandshake(proxy, targetHost, targetPort) {
  m_resolved = resolved;
  m_bResolved = !AddressBytes(resolved).empty();
}

std::vector<uint8_t> CProxyHandshake::TakeOutput() {
  std::vector<uint8_t> out;
  out.swap(m_out);
  return out;
}

size_t CProxyHandshake::Want() const {
  if (m_step != EStep::kNeedMore) return 0;
  if (m_phase == EPhase::kHttpAnswer) {
    // Bytes that cannot reach past the blank line: as many as the end
    // marker still needs after the part of it already read.
    size_t matched = 0;
    for (size_t k = 3; k > 0; --k) {
      if (m_in.size() >= k && std::memcmp(m_in.data() + m_in.size() - k, kHttpEnd, k) == 0) {
        matched = k;
        break;
      }
    }
    return std::min(4 - matched, kMaxHttpAnswer + 1 - m_in.size());
  }
  return m_nNeed - m_in.size();
}

CProxyHandshake::EStep CProxyHandshake::Refuse(ERefusal refusal, std::string strReason) {
  m_step = EStep::kRefused;
  m_refusal = refusal;
  m_strReason = std::move(strReason);
  m_phase = EPhase::kEnd;
  m_out.clear();
  return m_step;
}

CProxyHandshake::EStep CProxyHandshake::Feed(const uint8_t* p, size_t n) {
  if (m_step != EStep::kNeedMore) return m_step;
  if (n > Want()) return Refuse(ERefusal::kProtocol, "answered more than it was asked");
  m_in.insert(m_in.end(), p, p + n);
  switch (m_phase) {
    case EPhase::kHttpAnswer:
      if (m_in.size() >= 4 && std::memcmp(m_in.data() + m_in.size() - 4, kHttpEnd, 4) == 0) return OnHttpAnswer();
      if (m_in.size() > kMaxHttpAnswer) return Refuse(ERefusal::kProtocol, "its answer is too long");
      return m_step;
    case EPhase::kSocksMethod:
      return m_in.size() < m_nNeed ? m_step : OnSocksMethod();
    case EPhase::kSocksAuth:
      return m_in.size() < m_nNeed ? m_step : OnSocksAuth();
    case EPhase::kSocksReplyHead:
      return m_in.size() < m_nNeed ? m_step : OnSocksReplyHead();
    case EPhase::kSocksReplyRest:
      if (m_in.size() < m_nNeed) return m_step;
      m_in.clear();
      m_phase = EPhase::kEnd;
      m_step = EStep::kDone;
      return m_step;
    case EPhase::kEnd:
      break;
  }
  return Refuse(ERefusal::kProtocol, "answered after the end");
}

CProxyHandshake::EStep CProxyHandshake::OnHttpAnswer() {
  const std::string answer(m_in.begin(), m_in.end());
  m_in.clear();
  std::string line = answer.substr(0, answer.find("\r\n"));
  // The proxy's words go to a detail line: printable ASCII only, bounded.
  std::string shown;
  for (char c : line.substr(0, 120)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  const int status = ParseHttpStatusLine(line);
  if (status < 0) return Refuse(ERefusal::kProtocol, "its answer is not HTTP: \"" + shown + "\"");
  if (status / 100 == 2) {
    m_phase = EPhase::kEnd;
    m_step = EStep::kDone;
    return m_step;
  }
  // 407 is the proxy's own; some proxies answer a CONNECT with a wrong
  // password by 401.
  if (status == 407 || status == 401)
    return Refuse(ERefusal::kAuth, std::string(m_proxy.user.empty() ? "it asks for a user and password"
                                                                    : "it refused the user and password") +
                                       ": \"" + shown + "\"");
  return Refuse(ERefusal::kTunnel, "\"" + shown + "\"");
}

CProxyHandshake::EStep CProxyHandshake::OnSocksMethod() {
  const uint8_t version = m_in[0], method = m_in[1];
  m_in.clear();
  if (version != kSocksVersion) return Refuse(ERefusal::kProtocol, "it does not speak SOCKS5");
  if (method == kMethodNone) {
    QueueSocksRequest();
    return m_step;
  }
  if (method == kMethodUserPass && !m_proxy.user.empty()) {
    m_out = {kAuthVersion, static_cast<uint8_t>(m_proxy.user.size())};
    m_out.insert(m_out.end(), m_proxy.user.begin(), m_proxy.user.end());
    m_out.push_back(static_cast<uint8_t>(m_proxy.password.size()));
    m_out.insert(m_out.end(), m_proxy.password.begin(), m_proxy.password.end());
    m_phase = EPhase::kSocksAuth;
    m_nNeed = 2;
    return m_step;
  }
  if (method == kMethodRefused)
    return Refuse(ERefusal::kAuth,
                  m_proxy.user.empty() ? "it asks for a user and password" : "it accepts none of our ways to log in");
  return Refuse(ERefusal::kProtocol, "it chose a login method we did not offer");
}

CProxyHandshake::EStep CProxyHandshake::OnSocksAuth() {
  const uint8_t status = m_in[1];
  m_in.clear();
  if (status != 0) return Refuse(ERefusal::kAuth, "it refused the user and password");
  QueueSocksRequest();
  return m_step;
}

void CProxyHandshake::QueueSocksRequest() {
  m_out = {kSocksVersion, kCmdConnect, 0};
  sockaddr_storage addr{};
  if (m_bResolved) {
    addr = m_resolved;
  } else if (!ParseAddressLiteral(m_strTarget, m_nTargetPort, addr)) {
    addr = {};
  }
  const std::vector<uint8_t> bytes = AddressBytes(addr);
  if (bytes.size() == 4 || bytes.size() == 16) {
    m_out.push_back(bytes.size() == 4 ? kAtypIpv4 : kAtypIpv6);
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
  } else {
    m_out.push_back(kAtypName);
    m_out.push_back(static_cast<uint8_t>(m_strTarget.size()));
    m_out.insert(m_out.end(), m_strTarget.begin(), m_strTarget.end());
  }
  m_out.push_back(static_cast<uint8_t>(m_nTargetPort >> 8));
  m_out.push_back(static_cast<uint8_t>(m_nTargetPort & 0xff));
  // The reply's head: version, code, reserved, address type, and the first
  // address byte (a name's length).
  m_phase = EPhase::kSocksReplyHead;
  m_nNeed = 5;
}

CProxyHandshake::EStep CProxyHandshake::OnSocksReplyHead() {
  const uint8_t version = m_in[0], rep = m_in[1], atyp = m_in[3];
  if (version != kSocksVersion) return Refuse(ERefusal::kProtocol, "it does not speak SOCKS5");
  if (rep != 0)
    return Refuse(ERefusal::kTunnel, std::string(SocksReplyWords(rep)) + " (SOCKS5 reply " + std::to_string(rep) + ")");
  size_t total = 0;  // the whole reply: head of 4, the address, the port
  switch (atyp) {
    case kAtypIpv4:
      total = 4 + 4 + 2;
      break;
    case kAtypIpv6:
      total = 4 + 16 + 2;
      break;
    case kAtypName:
      total = 4 + 1 + m_in[4] + 2;
      break;
    default:
      return Refuse(ERefusal::kProtocol, "its reply has an unknown address type");
  }
  m_phase = EPhase::kSocksReplyRest;
  m_nNeed = total;
  return m_step;
}

}  // namespace veltroy
