#include "platform/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace veltroy {

std::string HomeDirectory() {
  std::string strHome;
  if (const char* psz = std::getenv("HOME"); psz && *psz) {
    strHome = psz;
  } else {
    long nSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when there is no fixed limit. The strings of pw point into buf, so the
    // name is copied out while buf is alive.
    std::vector<char> buf(nSize > 0 ? static_cast<size_t>(nSize) : 16384);
    passwd pw{};
    passwd* pResult = nullptr;
    // A return of 0 with a null pResult means the user has no entry.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &pResult) == 0 && pResult && pResult->pw_dir)
      strHome = pResult->pw_dir;
  }
  while (strHome.size() > 1 && strHome.back() == '/') strHome.pop_back();
  return strHome;
}

std::string ConfigHomeDirectory() {
  std::string strConfig;
  if (const char* psz = std::getenv("XDG_CONFIG_HOME"); psz && psz[0] == '/') {
    strConfig = psz;
  } else {
    strConfig = HomeDirectory();
    if (strConfig.empty()) return {};
    strConfig += "/.config";
  }
  while (strConfig.size() > 1 && strConfig.back() == '/') strConfig.pop_back();
  return strConfig;
}

std::string StateHomeDirectory() {
  std::string strState;
  if (const char* psz = std::getenv("XDG_STATE_HOME"); psz && psz[0] == '/') {
    strState = psz;
  } else {
    strState = HomeDirectory();
    if (strState.empty()) return {};
    strState += "/.local/state";
  }
  while (strState.size() > 1 && strState.back() == '/') strState.pop_back();
  return strState;
}

}  // namespace veltroy
