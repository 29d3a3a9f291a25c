// Proxy URLs, the environment's proxy variables and no_proxy.

#include "net/proxy_settings.h"

#include <algorithm>
#include <cctype>

#include "platform/system_proxy.h"

namespace veltroy {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of the user information (a password may hold '@' or ':').
bool PercentDecode(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

const char* SchemeText(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kHttp:
      return "http";
    case ProxyKind::kSocks5:
      return "socks5";
    case ProxyKind::kSocks5h:
      return "socks5h";
    case ProxyKind::kNone:
      break;
  }
  return "none";
}

}  // namespace

std::string ProxySettings::Display() const {
  if (kind == ProxyKind::kNone) return "none";
  std::string s = std::string(SchemeText(kind)) + "://";
  if (!user.empty()) s += user + "@";
  s += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return s + ":" + std::to_string(port);
}

ProxySettings ProxyRoute::For(const std::string& host) const {
  if (!proxy.Enabled() || NoProxyMatches(noProxy, host)) return {};
  return proxy;
}

bool ParseProxyUrl(const std::string& strUrl, ProxySettings& out, std::string& strError) {
  const std::string url = Trim(strUrl);
  out = {};
  if (Lower(url) == "none") return true;
  std::string rest = url;
  ProxyKind kind = ProxyKind::kHttp;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    const std::string name = Lower(url.substr(0, scheme));
    if (name == "http") {
      kind = ProxyKind::kHttp;
    } else if (name == "socks5") {
      kind = ProxyKind::kSocks5;
    } else if (name == "socks5h") {
      kind = ProxyKind::kSocks5h;
    } else {
      strError = "unsupported proxy scheme \"" + name + "\" (http, socks5, socks5h or none)";
      return false;
    }
    rest = url.substr(scheme + 3);
  }
  // Authority only: a trailing "/" (or path) is ignored.
  rest = rest.substr(0, rest.find('/'));
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    const std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = info.find(':');
    if (!PercentDecode(info.substr(0, colon), out.user) ||
        (colon != std::string::npos && !PercentDecode(info.substr(colon + 1), out.password))) {
      strError = "bad %-escape in the proxy's user or password";
      return false;
    }
  }
  std::string host = rest, port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      strError = "unclosed [ in the proxy address";
      return false;
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        strError = "text after ] in the proxy address";
        return false;
      }
      port = rest.substr(close + 2);
    }
  } else {
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  if (host.empty()) {
    strError = "the proxy URL has no host";
    return false;
  }
  unsigned nPort = kind == ProxyKind::kHttp ? 80u : 1080u;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      strError = "bad proxy port \"" + port + "\"";
      return false;
    }
    nPort = static_cast<unsigned>(std::stoul(port));
  }
  out.kind = kind;
  out.host = host;
  out.port = nPort;
  return true;
}

std::vector<std::string> ParseNoProxy(const std::string& strList) {
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= strList.size()) {
    size_t end = strList.find(',', start);
    if (end == std::string::npos) end = strList.size();
    std::string item = Lower(Trim(strList.substr(start, end - start)));
    start = end + 1;
    if (item.empty()) continue;
    if (item[0] == '[') {
      item = item.substr(1, item.find(']') == std::string::npos ? std::string::npos : item.find(']') - 1);
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      item = item.substr(0, item.find(':'));  // host:port
    }
    if (item.rfind("*.", 0) == 0) item = item.substr(1);
    if (!item.empty()) list.push_back(item);
  }
  return list;
}

bool NoProxyMatches(const std::vector<std::string>& list, const std::string& strHost) {
  const std::string host = Lower(strHost);
  for (const std::string& item : list) {
    if (item == "*") return true;
    if (item[0] == '.') {
      // ".example.com" covers example.com and every name under it.
      if (host == item.substr(1)) return true;
      if (host.size() > item.size() && host.compare(host.size() - item.size(), item.size(), item) == 0) return true;
      continue;
    }
    if (host == item) return true;
    if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' &&
        host.compare(host.size() - item.size(), item.size(), item) == 0)
      return true;
  }
  return false;
}

ProxyRoute ProxyRouteFromEnvironment(const EnvReader& getEnv, std::string& strWarning) {
  ProxyRoute route;
  auto get = [&](const char* name) -> std::string {
    const char* v = getEnv(name);
    return v != nullptr ? std::string(v) : std::string();
  };
  // The install protocol is neither HTTP nor HTTPS: a general proxy first,
  // then the one for HTTPS (a tunnel), then the one for HTTP.
  static const char* const kVariables[] = {"all_proxy",   "ALL_PROXY",  "https_proxy",
                                           "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
  for (const char* name : kVariables) {
    const std::string value = Trim(get(name));
    if (value.empty()) continue;
    std::string strError;
    ProxySettings proxy;
    if (!ParseProxyUrl(value, proxy, strError)) {
      // The value may hold a password: name the variable, not its text.
      strWarning += std::string(strWarning.empty() ? "" : "; ") + name + " skipped: " + strError;
      continue;
    }
    route.proxy = proxy;
    break;
  }
  std::string no = get("no_proxy");
  if (Trim(no).empty()) no = get("NO_PROXY");
  route.noProxy = ParseNoProxy(no);
  return route;
}

ProxyRoute SystemProxyRoute(const std::string& strProbeHost, unsigned nProbePort) {
  ProxyRoute route;
  const SystemProxy sys = QuerySystemProxy("http://" + strProbeHost + ":" + std::to_string(nProbePort) + "/");
  if (sys.strProxy.empty()) return route;
  std::string strError;
  if (!ParseProxyUrl(sys.strProxy, route.proxy, strError)) return {};
  route.noProxy = ParseNoProxy(sys.strBypass);
  return route;
}

ProxyRoute ChooseProxyRoute(bool bGiven, const std::string& strOption, const std::string& strProbeHost,
                            unsigned nProbePort, std::string& strWarning) {
  ProxyRoute route;
  if (bGiven) {
    std::string strError;
    if (!ParseProxyUrl(strOption, route.proxy, strError)) strWarning = strError;
    return route;
  }
  route = ProxyRouteFromEnvironment([](const char* name) { return std::getenv(name); }, strWarning);
  if (route.proxy.Enabled()) return route;
  ProxyRoute sys = SystemProxyRoute(strProbeHost, nProbePort);
  return sys.proxy.Enabled() ? sys : route;
}

std::string RedactProxyPassword(const std::string& strArg) {
  const size_t scheme = strArg.find("://");
  if (scheme == std::string::npos) return strArg;
  const size_t authority = scheme + 3;
  const size_t end = std::min(strArg.find('/', authority), strArg.size());
  const size_t at = strArg.rfind('@', end);
  if (at == std::string::npos || at < authority) return strArg;
  const size_t colon = strArg.find(':', authority);
  if (colon == std::string::npos || colon > at) return strArg;
  return strArg.substr(0, colon + 1) + "***" + strArg.substr(at);
}

}  // namespace veltroy
