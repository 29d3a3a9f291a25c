// WinHTTP's proxy lists, read the same on every system (so that they are
// tested everywhere).
#include "platform/system_proxy.h"

namespace veltroy {

SystemProxy FromWinHttpLists(const std::string& strProxyList, const std::string& strBypassList) {
  std::string http, https, socks, bare;
  size_t start = 0;
  while (start < strProxyList.size()) {
    size_t end = strProxyList.find_first_of("; ", start);
    if (end == std::string::npos) end = strProxyList.size();
    const std::string item = strProxyList.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      if (bare.empty()) bare = item;
      continue;
    }
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (value.empty()) continue;
    if (key == "https" && https.empty()) https = value;
    if (key == "http" && http.empty()) http = value;
    if (key == "socks" && socks.empty()) socks = "socks5://" + value;
  }
  SystemProxy out;
  out.strProxy = !https.empty() ? https : !http.empty() ? http : !bare.empty() ? bare : socks;
  for (char c : strBypassList) out.strBypass += (c == ';' || c == ' ') ? ',' : c;
  return out;
}

}  // namespace veltroy
