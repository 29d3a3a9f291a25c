/*
 * Fills a table of text entries and a set of constants with fixed test values, using loopback
 * addresses for the servers. Raw reads the table on each call, so a test's later changes show at
 * once.
 */
#include "support/map_config.h"

namespace veltroy::test {

MapConfig::MapConfig() {
  m_entries = {
      {101, "关于 Veltroy(&A)..."},
      {103, "Windows 通信端口初始化失败。"},
      {112, "5356"},
      {113, "13"},
      {114, "Tremark.exe"},
      {115, "特马克游戏中心"},
      {116, "Hollin\\Tremark\\"},
      {117, "0"},
      {118, "48"},
      {119, "特马克"},
      {120, "HKEY_CURRENT_USER\\Software\\Ostberry\\Jorvane\\Settings\\Quarmot"},
      {121, "127.0.0.1:5210"},
      {122, "127.0.0.1:5210"},
      {123, "127.0.0.1:5210"},
      {124, "127.0.0.1:5210"},
  };
  m_constants.pszFallbackUnicom = "127.0.0.2";
  m_constants.pszFallbackTelecom = "127.0.0.3";
  m_constants.pszFallbackOther = "127.0.0.4";
  m_constants.pszStatsHost = "127.0.0.1:5280";
  m_constants.cipherKey = {0x5a, 0x17, 0xc3, 0xe9, 0x08, 0x4b, 0xd2, 0xf1,
                           0x6e, 0x9b, 0x33, 0xa0, 0xc7, 0x4d, 0x81, 0x5f};
  m_constants.pszConfigFile = "test";
}

// Null means the entry is absent; an empty entry gives a pointer to an empty string. The pointer
// is into the map, so changing or erasing that entry invalidates it.
const char* MapConfig::Raw(int nId) const {
  auto it = m_entries.find(nId);
  return it == m_entries.end() ? nullptr : it->second.c_str();
}

void MapConfig::SetServers(const std::string& strHost, unsigned nPort) {
  for (int nId = 121; nId <= 124; ++nId) Set(nId, strHost + ":" + std::to_string(nPort));
}

}  // namespace veltroy::test
