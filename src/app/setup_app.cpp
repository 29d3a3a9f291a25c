// Start-up: the checks of the build configuration in their order, the server
// list, the product ids (the dialog is run by ui/run_setup.h).
#include "app/setup_app.h"

#include <algorithm>
#include <memory>

#include "net/rate_limit.h"
#include "platform/durability.h"
#include "platform/program_name.h"
#include "platform/socket_library.h"

namespace veltroy {

namespace {

// Counts bytes, not characters, and applies before the blanks are stripped.
constexpr size_t kMaxConfigText = 1023;

// The C locale's white space, whatever the process locale is.
bool IsBlank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Cuts at most nMax bytes without splitting a UTF-8 character.
void CutUtf8(std::string& strText, size_t nMax) {
  if (strText.size() <= nMax) return;
  // The byte at nMax is the first one to go. While it is a UTF-8 continuation byte the cut moves
  // left to that character's lead byte, so the character goes whole: with a limit of 1023 and a
  // three-byte character at 1022 to 1024, the text is cut to 1022 bytes.
  size_t n = nMax;
  while (n > 0 && (static_cast<unsigned char>(strText[n]) & 0xC0) == 0x80) --n;
  strText.resize(n);
}

struct ServerCheck {
  int nId;
  const char* pszMessage;
};

// The row number doubles as the slot in m_Servers and as the carrier value, so the order of the
// rows matters.
constexpr ServerCheck kServerChecks[] = {
    {kCfgServerAuto, "没有定义 自动 服务器地址"},
    {kCfgServerAuto + 1, "没有定义 联通 服务器地址"},
    {kCfgServerAuto + 2, "没有定义 电信 服务器地址"},
    {kCfgServerAuto + 3, "没有定义 其他 服务器地址"},
};

}  // namespace

CSetupApp::CSetupApp() : CSetupApp(BuiltInConfig(), RunningProgramName()) {}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps a bare name whole.
// The configuration is held by reference and must outlive this object.
CSetupApp::CSetupApp(const IConfigSource& config, std::string strExeName, std::function<bool()> fnStartSockets)
    : m_config(config),
      m_strExeName(strExeName.substr(strExeName.find_last_of('/') + 1)),
      m_fnStartSockets(fnStartSockets ? std::move(fnStartSockets) : std::function<bool()>(StartSocketLibrary)) {}

void CSetupApp::LoadConfigString(std::string& strOut, int nId) const {
  const char* pszRaw = m_config.Raw(nId);
  strOut = pszRaw ? pszRaw : "";
  CutUtf8(strOut, kMaxConfigText);
  size_t nEnd = strOut.size();
  while (nEnd > 0 && IsBlank(strOut[nEnd - 1])) --nEnd;
  size_t nStart = 0;
  while (nStart < nEnd && IsBlank(strOut[nStart])) ++nStart;
  strOut = strOut.substr(nStart, nEnd - nStart);
}

bool CSetupApp::ParseServerEntry(ServerEntry& entry, int nId) const {
  std::string strText;
  LoadConfigString(strText, nId);
  size_t nColon = strText.find(':');
  // Splits at the first colon. The text is already stripped, so "host: " ends in its colon and is
  // refused.
  if (nColon == std::string::npos || nColon == 0 || nColon + 1 == strText.size()) return false;
  entry.host = strText.substr(0, nColon);
  // Keeps the low 16 bits: 65616 becomes port 80.
  entry.port = static_cast<uint16_t>(static_cast<uint32_t>(ParseDecimal(strText.substr(nColon + 1))) & 0xFFFFu);
  return true;
}

bool CSetupApp::LoadConfiguration(IFace& face) {
  const std::string strTitle = AppTitle();
  auto fail = [&](const std::string& strMessage) {
    face.ShowAppMessage(strMessage, strTitle);
    return false;
  };

  if (!m_fnStartSockets()) {
    std::string strMessage;
    LoadConfigString(strMessage, kCfgSocketInitFailed);
    return fail(strMessage);
  }

  std::string strText;
  LoadConfigString(strText, kCfgGroupId);
  m_nGroupId = ParseDecimal(strText);
  if (m_nGroupId == 0) return fail("没有产品的GroupId!");

  LoadConfigString(m_strProductName, kCfgProductName);
  if (m_strProductName.empty()) return fail("没有产品名称!");

  LoadConfigString(m_strShortcutName, kCfgShortcutName);
  if (m_strShortcutName.empty()) return fail("没有快捷方式名称!");

  LoadConfigString(m_strMainExe, kCfgMainExe);
  if (m_strMainExe.empty()) return fail("没有主程序!");

  LoadConfigString(m_strDefaultSubDir, kCfgDefaultSubDir);
  if (m_strDefaultSubDir.empty()) return fail("没有默认安装目录!");
  // The table is written with the desktop's separator; paths here are native.
  std::replace(m_strDefaultSubDir.begin(), m_strDefaultSubDir.end(), '\\', '/');

  LoadConfigString(strText, kCfgChannelId);
  m_nChannelId = ParseDecimal(strText);

  LoadConfigString(m_strRegKeyPath, kCfgRegKeyPath);
  if (m_strRegKeyPath.empty()) return fail("没有定义PublicMode注册表项！");

  m_Servers.assign(7, ServerEntry{});
  for (int i = 0; i < 4; ++i) {
    if (!ParseServerEntry(m_Servers[i], kServerChecks[i].nId)) return fail(kServerChecks[i].pszMessage);
    m_Servers[i].carrier = static_cast<uint8_t>(i);
    m_Servers[i].fallback = 0;
  }
  const BuildConstants& constants = m_config.Constants();
  m_strTrustPublicKeys = constants.pszTrustPublicKeys ? constants.pszTrustPublicKeys : "";
  m_strTrustRootKeys = constants.pszTrustRootKeys ? constants.pszTrustRootKeys : "";
  m_nTrustThreshold = constants.nTrustThreshold;
  SetDurableWrites(constants.bDurableInstall || m_bDurable);
  if (!m_bLimitRateGiven && constants.pszLimitRate != nullptr && *constants.pszLimitRate != '\0') {
    // Checked when the table was generated; a value that still does not
    // parse leaves the install without a limit.
    std::string strError;
    if (!ParseRate(constants.pszLimitRate, m_nLimitRate, strError)) m_nLimitRate = 0;
  }
  const char* const fallbacks[3] = {constants.pszFallbackUnicom, constants.pszFallbackTelecom,
                                    constants.pszFallbackOther};
  for (int i = 0; i < 3; ++i) {
    m_Servers[4 + i] = m_Servers[1 + i];
    m_Servers[4 + i].host = fallbacks[i] ? fallbacks[i] : "";
    m_Servers[4 + i].fallback = 1;
  }

  bool bFound = false;
  std::string strIds;
  FindFileNameTag("_P", bFound, strIds, true);
  if (!bFound) LoadConfigString(strIds, kCfgProductIds);
  std::vector<std::string> pieces;
  SplitString(strIds, ',', pieces, true);
  m_ProductIds.clear();
  for (const std::string& strPiece : pieces) {
    uint32_t nId = static_cast<uint32_t>(ParseDecimal(strPiece));
    if (nId != 0) m_ProductIds.push_back(nId);
  }
  if (m_ProductIds.empty()) return fail("没有产品ID!");

  std::string strTest;
  FindFileNameTag("_T", bFound, strTest, false);
  if (!bFound) LoadConfigString(strTest, kCfgTestFlag);
  m_bTestBuild = ParseDecimal(strTest) != 0 ? 1 : 0;
  return true;
}

CipherKey CSetupApp::PayloadCipher() const {
  const BuildConstants& c = m_config.Constants();
  return {c.cipherKey, MakeCipherTables(c.cipherTables)};
}

}  // namespace veltroy
