// The PublicMode flag under the configured key: it only ever goes from 0 to
// 1, and a plain install creates it as 0 when it is missing.
#include "platform/registry.h"
#include "ui/setup_dlg.h"

namespace veltroy {

bool CSetupDlg::SetPublicMode(bool bPersonalised, std::string* pStrWhere) {
  const std::string& strPath = m_app.m_strRegKeyPath;
  // Where a failure happened: the key's file once it is known.
  if (pStrWhere) *pStrWhere = strPath + "\\PublicMode";
  size_t nSep = strPath.find('\\');
  if (nSep == std::string::npos) return false;
  std::optional<RegRoot> root = RegRootFromName(strPath.substr(0, nSep));
  if (!root) return false;
  std::optional<CRegKey> key = CRegKey::Create(*root, strPath.substr(nSep + 1));
  if (!key) return false;
  if (pStrWhere) *pStrWhere = key->FilePath();

  uint8_t buf[4] = {0, 0, 0, 0};
  if (key->QueryValue("PublicMode", buf, sizeof buf)) {
    uint32_t nStored = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (uint32_t{buf[3]} << 24);
    if (nStored == 0 && bPersonalised) return key->SetDword("PublicMode", 1);
    return true;
  }
  return key->SetDword("PublicMode", bPersonalised ? 1 : 0);
}

void CSetupDlg::GetUserIdTag(bool& bFound, uint32_t& nUserId) const {
  std::string strValue;
  m_app.FindFileNameTag("_U", bFound, strValue, false);
  if (bFound) nUserId = static_cast<uint32_t>(CSetupApp::ParseDecimal(strValue));
}

}  // namespace veltroy
