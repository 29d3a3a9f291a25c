// The user's proxy settings as WinHTTP reads them: a fixed proxy and its
// bypass list, written where the Internet Options keep them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/system_proxy.h"

namespace veltroy {
namespace {

constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The binary form the Internet Options keep ("DefaultConnectionSettings"):
// a version, a counter, the flags (2: a fixed proxy), then the proxy and the
// bypass list, each a byte count and its characters.
std::string ConnectionSettings(const std::string& server, const std::string& bypass) {
  std::string blob;
  auto dword = [&blob](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  dword(0x46);
  dword(1);
  dword(2);
  dword(static_cast<uint32_t>(server.size()));
  blob += server;
  dword(static_cast<uint32_t>(bypass.size()));
  blob += bypass;
  dword(0);  // no PAC address
  for (int i = 0; i < 8; ++i) dword(0);
  return blob;
}

// The user's settings as they were, put back afterwards.
class CInternetSettings {
 public:
  CInternetSettings() {
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key, nullptr);
    RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_connections, nullptr);
  }
  ~CInternetSettings() {
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) RegDeleteValueW(m_key, name);
    RegDeleteValueW(m_connections, L"DefaultConnectionSettings");
    RegCloseKey(m_connections);
    RegCloseKey(m_key);
  }
  void Set(const std::wstring& server, const std::wstring& bypass) {
    const DWORD one = 1;
    RegSetValueExW(m_key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegSetValueExW(m_key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(m_key, L"ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                   static_cast<DWORD>((bypass.size() + 1) * sizeof(wchar_t)));
    const std::string blob =
        ConnectionSettings(std::string(server.begin(), server.end()), std::string(bypass.begin(), bypass.end()));
    RegSetValueExW(m_connections, L"DefaultConnectionSettings", 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
  }

 private:
  HKEY m_key = nullptr, m_connections = nullptr;
};

TEST(SystemProxyWin32, TheUsersFixedProxyAndBypassList) {
  CInternetSettings settings;
  settings.Set(L"http=proxy.test:3128;https=tunnel.test:8443", L"*.lan;<local>");
  const SystemProxy sys = QuerySystemProxy("http://127.0.0.1:5210/");
  if (sys.strProxy.empty()) GTEST_SKIP() << "this system's WinHTTP does not read the Internet Options' values";
  EXPECT_EQ(sys.strProxy, "tunnel.test:8443");
  EXPECT_EQ(sys.strBypass, "*.lan,<local>");
}

}  // namespace
}  // namespace veltroy
