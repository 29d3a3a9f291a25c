// Which proxy an install goes through: a URL given on the command line, the
// usual environment variables, or (on Windows) the user's system settings;
// and the hosts that bypass it (no_proxy).
//
// Precedence, first that says anything wins: --proxy URL (--proxy none:
// direct, the environment is not read); all_proxy, https_proxy, http_proxy
// (lower case before upper case for each); the system settings where the
// platform has them. no_proxy / NO_PROXY applies to the proxy of the
// environment and of the system, not to an explicit --proxy.
//
// The password is kept for the handshake only: Display() never shows it,
// and nothing that logs or shows a proxy may use anything else.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace veltroy {

enum class ProxyKind { kNone, kHttp, kSocks5, kSocks5h };

struct ProxySettings {
  ProxyKind kind = ProxyKind::kNone;
  std::string host;  // a name or an address literal (without brackets)
  unsigned port = 0;
  std::string user, password;  // percent-decoded

  bool Enabled() const { return kind != ProxyKind::kNone; }
  // "http://proxy:3128" or "socks5://user@proxy:1080": never the password.
  std::string Display() const;
};

// What the installer connects through: the proxy and the hosts that bypass it.
struct ProxyRoute {
  ProxySettings proxy;
  std::vector<std::string> noProxy;  // lower case; "*" means every host

  // The proxy to use for host, or none when it is disabled or host bypasses it.
  ProxySettings For(const std::string& host) const;
};

// "http://[user[:password]@]host[:port][/]", "socks5://...", "socks5h://...",
// and "none". A URL without a scheme is an HTTP proxy (as the environment
// variables are usually written). Ports default to 1080 (SOCKS) and 80
// (HTTP). false with strError for anything else: other schemes, an empty
// host, a bad port.
bool ParseProxyUrl(const std::string& strUrl, ProxySettings& out, std::string& strError);

// The comma list of no_proxy: host names (a leading "." or "*." matches the
// domain and its sub-domains), address literals, "*"; a ":port" is ignored.
std::vector<std::string> ParseNoProxy(const std::string& strList);
// Whether host bypasses the proxy for the list.
bool NoProxyMatches(const std::vector<std::string>& list, const std::string& host);

// The route from the environment, read through getEnv (nullptr or "" for
// unset). An unparsable variable is skipped with its name in strWarning.
using EnvReader = std::function<const char*(const char*)>;
ProxyRoute ProxyRouteFromEnvironment(const EnvReader& getEnv, std::string& strWarning);

// The user's system proxy settings for the servers (Windows: the current
// user's WinHTTP configuration, with a PAC address asked for
// "http://host:port"); an empty route elsewhere.
ProxyRoute SystemProxyRoute(const std::string& strProbeHost, unsigned nProbePort);

// The route of a run: --proxy strOption when given (bGiven), else the
// environment, else the system's; strWarning says what was skipped.
ProxyRoute ChooseProxyRoute(bool bGiven, const std::string& strOption, const std::string& strProbeHost,
                            unsigned nProbePort, std::string& strWarning);

// A command-line argument with the password of a proxy URL in it replaced
// by "***" (for the run log's copy of the command line).
std::string RedactProxyPassword(const std::string& strArg);

}  // namespace veltroy
