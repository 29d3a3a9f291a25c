// The user's own proxy settings of the system, where it has them (Windows:
// the current user's WinHTTP / Internet Options configuration, a PAC script
// asked for the given URL). Linux has no such setting: the environment
// variables are read by net/proxy_settings.h.
#pragma once

#include <string>

namespace veltroy {

struct SystemProxy {
  std::string strProxy;   // "host:port" or a URL; empty: connect directly
  std::string strBypass;  // comma list of hosts that bypass it
};

SystemProxy QuerySystemProxy(const std::string& strUrl);

// The lists of WinHTTP's settings as a SystemProxy: the proxy is "host:port"
// or per protocol "http=a:1;https=b:2;socks=c:3" (the tunnel takes https,
// then http, then a bare entry, then socks as socks5://); the bypass list is
// separated by ';' or blanks ("<local>" stays: it matches no host name).
SystemProxy FromWinHttpLists(const std::string& strProxyList, const std::string& strBypassList);

}  // namespace veltroy
