// "ADDR:PORT" listen addresses ("[::1]:8080" for IPv6).
#pragma once

#include <string>

namespace veltroy::stats {

struct ListenAddress {
  std::string strHost;  // without the IPv6 brackets
  int nPort = 0;        // 0 lets the system pick
};

bool ParseListenAddress(const std::string& strText, ListenAddress& addr, std::string& strError);

}  // namespace veltroy::stats
