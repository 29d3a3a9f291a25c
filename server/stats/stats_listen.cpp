/*
 * Splits a listen address into host and port, checking its form but not that the host is a real
 * address.
 */
#include "stats_listen.h"

#include "stats_report.h"

namespace veltroy::stats {

bool ParseListenAddress(const std::string& strText, ListenAddress& addr, std::string& strError) {
  // Set first so that each early return reports it; success clears it.
  strError = "invalid listen address \"" + strText + "\": expected ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:8080";
  // The last colon splits off the port: [::1]:8080 gives [::1] and 8080.
  size_t nColon = strText.rfind(':');
  if (nColon == std::string::npos || nColon == 0) return false;
  std::string strHost = strText.substr(0, nColon);
  if (strHost.front() == '[') {
    if (strHost.size() < 3 || strHost.back() != ']') return false;
    strHost = strHost.substr(1, strHost.size() - 2);
  } else if (strHost.find(':') != std::string::npos) {
    return false;  // a bare IPv6 address is ambiguous without brackets
  }
  auto nPort = ParseU32(strText.substr(nColon + 1));
  if (!nPort || *nPort > 65535) return false;
  addr.strHost = strHost;
  addr.nPort = static_cast<int>(*nPort);
  strError.clear();
  return true;
}

}  // namespace veltroy::stats
