// The current user's proxy settings through WinHTTP: a fixed proxy with its
// bypass list, or a PAC script (its address, or found by auto-detection)
// asked for the URL.
#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/win32_text.h"

namespace veltroy {

namespace {

// WinHTTP hands out strings the caller frees with GlobalFree.
struct GlobalText {
  LPWSTR p = nullptr;
  ~GlobalText() {
    if (p != nullptr) GlobalFree(p);
  }
  std::string Text() const { return p != nullptr ? Narrow(p) : std::string(); }
};

}  // namespace

SystemProxy QuerySystemProxy(const std::string& strUrl) {
  SystemProxy result;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&cfg)) return result;
  GlobalText autoUrl{cfg.lpszAutoConfigUrl}, proxy{cfg.lpszProxy}, bypass{cfg.lpszProxyBypass};
  if (cfg.fAutoDetect || autoUrl.p != nullptr) {
    HINTERNET session =
        WinHttpOpen(L"veltroy-setup", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session != nullptr) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (autoUrl.p != nullptr) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = autoUrl.p;
      } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      const std::wstring url = Widen(strUrl);
      if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
        GlobalText pacProxy{info.lpszProxy}, pacBypass{info.lpszProxyBypass};
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
          result = FromWinHttpLists(pacProxy.Text(), pacBypass.Text());
        }
      }
      WinHttpCloseHandle(session);
      if (!result.strProxy.empty()) return result;
    }
  }
  return FromWinHttpLists(proxy.Text(), bypass.Text());
}

}  // namespace veltroy
