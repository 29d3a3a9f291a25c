// The console face's options that the window faces look at: those only the
// console serves (with any of them the window faces stand aside, whatever
// the desktop offers), the run log's file, and the proxy and the bandwidth limit.
#pragma once

#include <cstring>
#include <string>

#include "net/proxy_settings.h"
#include "net/rate_limit.h"

namespace veltroy::console {

inline bool AsksForConsole(int argc, char** argv) {
  static const char* const kConsole[] = {"--silent", "--help", "-h", "--version", "--uninstall"};
  for (int i = 1; i < argc; ++i) {
    for (const char* pszOption : kConsole) {
      if (argv[i] && std::strcmp(argv[i], pszOption) == 0) return true;
    }
  }
  return false;
}

// The value of "NAME VALUE" or "NAME=VALUE" (the last one given); empty
// without one.
inline std::string OptionArgument(int argc, char** argv, const char* pszName) {
  const size_t n = std::strlen(pszName);
  std::string strValue;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    if (std::strcmp(argv[i], pszName) == 0 && i + 1 < argc && argv[i + 1]) strValue = argv[i + 1];
    if (std::strncmp(argv[i], pszName, n) == 0 && argv[i][n] == '=') strValue = argv[i] + n + 1;
  }
  return strValue;
}

// The file of "--log FILE" or "--log=FILE" (the last one given), which the
// window faces take from the console's options; empty without one.
inline std::string LogFileArgument(int argc, char** argv) { return OptionArgument(argc, argv, "--log"); }

// The window faces also take --proxy URL and --limit-rate RATE: a value
// that does not parse is named in the run log and left out.
template <typename App>
void ApplyNetworkArguments(int argc, char** argv, App& app, void (*log)(const std::string&)) {
  const std::string strProxy = OptionArgument(argc, argv, "--proxy");
  std::string strError;
  if (!strProxy.empty()) {
    ProxySettings proxy;
    if (ParseProxyUrl(strProxy, proxy, strError)) {
      app.m_proxyRoute.proxy = proxy;
      app.m_bProxyChosen = true;
    } else {
      log("--proxy left out: " + strError);
    }
  }
  const std::string strRate = OptionArgument(argc, argv, "--limit-rate");
  if (!strRate.empty()) {
    if (ParseRate(strRate, app.m_nLimitRate, strError)) {
      app.m_bLimitRateGiven = true;
    } else {
      log("--limit-rate left out: " + strError);
    }
  }
}

}  // namespace veltroy::console
