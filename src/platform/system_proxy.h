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

}  // namespace veltroy
