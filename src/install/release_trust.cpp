#include "install/release_trust.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/ini_file.h"
#include "msg/sha256.h"
#include "platform/codepage.h"
#include "sign/certificate.h"

namespace veltroy {
namespace {

constexpr const char* kSetupInfo = "setupinfo.ini";
constexpr const char* kSerialKey = "ReleaseSerial";
constexpr const char* kCertSerialKey = "CertSerial";
constexpr const char* kSettingsBox = "安装程序的签名公钥设置不正确，无法检查文件列表的签名，安装已停止。";

std::string SetupInfoPath(const std::string& strInstallDir) {
  std::string s = strInstallDir;
  if (!s.empty() && s.back() != '/') s += '/';
  return s + kSetupInfo;
}

// The record's directory and name for a box (the wire holds GBK).
std::string Label(const FileRecord& r) {
  std::string s;
  // Text that does not convert is shown as its raw bytes, so the box still carries something of
  // the record.
  if (!GbkToUtf8(r.dir + r.name, s)) s = r.dir + r.name;
  return s;
}

uint64_t ReadSerial(const std::string& strInstallDir, const char* pszKey) {
  const std::string s = ReadIniValue(SetupInfoPath(strInstallDir), "setup", pszKey, "0");
  char* pEnd = nullptr;
  const unsigned long long n = std::strtoull(s.c_str(), &pEnd, 10);
  return pEnd != s.c_str() ? n : 0;
}

std::string Format(const char* pszFormat, unsigned long long a, unsigned long long b) {
  char szText[256];
  std::snprintf(szText, sizeof szText, pszFormat, a, b);
  return szText;
}

}  // namespace

CReleaseTrust::CReleaseTrust(const std::string& strKeys) : CReleaseTrust(TrustSettings{strKeys, "", 1, {}}) {}

CReleaseTrust::CReleaseTrust(const TrustSettings& settings)
    : m_bEnabled(!settings.strPublicKeys.empty() || !settings.strRootKeys.empty()),
      m_nThreshold(settings.nThreshold),
      m_productIds(settings.productIds) {
  if (!m_bEnabled) return;
  std::string strError;
  m_bKeysValid = (settings.strPublicKeys.empty() || sign::ParsePublicKeys(settings.strPublicKeys, m_keys, strError)) &&
                 (settings.strRootKeys.empty() || sign::ParsePublicKeys(settings.strRootKeys, m_roots, strError)) &&
                 (m_roots.empty() || (m_nThreshold >= 1 && m_nThreshold <= m_roots.size()));
}

std::optional<std::string> CReleaseTrust::Refuse(std::string strText) {
  m_bRefused = true;
  return strText;
}

uint64_t CReleaseTrust::InstalledSerial(const std::string& strInstallDir) {
  return ReadSerial(strInstallDir, kSerialKey);
}

ReleaseBasis CReleaseTrust::BasisOf(const std::string& strInstallDir, uint64_t nNow) {
  return ReleaseBasis{ReadSerial(strInstallDir, kSerialKey), nNow, ReadSerial(strInstallDir, kCertSerialKey)};
}

std::optional<std::string> CReleaseTrust::CheckList(const uint8_t* pBody, size_t nLength, const ReleaseBasis& basis) {
  if (!m_bEnabled) return std::nullopt;
  if (!m_bKeysValid) return Refuse(kSettingsBox);
  sign::SignatureBlock block;
  const sign::EBlock eBlock = sign::ParseSignatureBlock(pBody, nLength, block);
  // A key the build trusts as it is needs no certificate (the keys of
  // trust.public-key); any other signer must bring one when roots are set.
  bool bDirect = m_roots.empty() || eBlock != sign::EBlock::kOk;
  for (const sign::PublicKey& key : m_keys) bDirect = bDirect || sign::KeyIdOf(key) == block.keyId;
  if (!bDirect) return CheckCertified(pBody, nLength, block.keyId, basis);
  const sign::Verdict v = sign::VerifyListBody(pBody, nLength, m_keys, basis.nUnixNow, basis.nInstalledSerial);
  if (v.eResult == sign::EVerdict::kOk) {
    m_nAcceptedSerial = v.nSerial;
    return std::nullopt;
  }
  return RefuseVerdict(v, nLength, basis.nInstalledSerial);
}

std::optional<std::string> CReleaseTrust::CheckCertified(const uint8_t* pBody, size_t nLength,
                                                         const sign::KeyId& signer, const ReleaseBasis& basis) {
  sign::Certificate cert;
  switch (sign::FindCertificate(pBody, nLength, cert)) {
    case sign::ECert::kAbsent:
      return Refuse("服务器发来的文件列表没有发布密钥证书，无法确认签名密钥是否受信任，安装已停止。");
    case sign::ECert::kMalformed:
      return Refuse("服务器发来的发布密钥证书格式不正确，安装已停止。");
    case sign::ECert::kOk:
      break;
  }
  const size_t nRoots = sign::CountRootSignatures(cert, m_roots);
  if (nRoots < m_nThreshold)
    return Refuse(
        Format("服务器发来的发布密钥证书只有%llu个受信任的根密钥签名(需要%llu个)，安装已停止。", nRoots, m_nThreshold));
  for (uint32_t nProduct : m_productIds)
    if (!cert.CoversProduct(nProduct))
      return Refuse(Format("服务器发来的发布密钥证书不是为本产品(%llu)签发的，安装已停止。", nProduct, 0));
  if (sign::KeyIdOf(cert.releaseKey) != signer)
    return Refuse("服务器发来的发布密钥证书不是为签名文件列表的密钥签发的，安装已停止。");
  const sign::PublicKey keys[] = {cert.releaseKey};
  // Expiry and serials are judged below, certificate first.
  sign::Verdict v = sign::VerifyListBody(pBody, nLength, keys, 0, 0);
  if (v.eResult != sign::EVerdict::kOk) return RefuseVerdict(v, nLength, basis.nInstalledSerial);
  if (basis.nUnixNow >= cert.nNotAfter)
    return Refuse("服务器发来的发布密钥证书已过期，请检查本机的日期和时间，或稍后再试。");
  if (basis.nUnixNow >= v.nExpiry) {
    v.eResult = sign::EVerdict::kExpired;
    return RefuseVerdict(v, nLength, basis.nInstalledSerial);
  }
  if (cert.nSerial < basis.nCertSerial)
    return Refuse(
        Format("服务器发来的发布密钥证书(序号%llu)比已见过的证书(序号%llu)旧，这个发布密钥已停用，安装已停止。",
               cert.nSerial, basis.nCertSerial));
  if (v.nSerial < basis.nInstalledSerial) {
    v.eResult = sign::EVerdict::kRolledBack;
    return RefuseVerdict(v, nLength, basis.nInstalledSerial);
  }
  m_nAcceptedSerial = v.nSerial;
  m_nAcceptedCertSerial = cert.nSerial;
  return std::nullopt;
}

std::optional<std::string> CReleaseTrust::RefuseVerdict(const sign::Verdict& v, size_t nLength, uint64_t nInstalled) {
  char szText[256];
  switch (v.eResult) {
    case sign::EVerdict::kOk:
      break;
    case sign::EVerdict::kUnsigned:
      return Refuse("服务器发来的文件列表没有签名，无法确认其来源，安装已停止。");
    case sign::EVerdict::kOtherKey:
      return Refuse("服务器发来的文件列表不是用受信任的密钥签名的，安装已停止。");
    case sign::EVerdict::kAltered:
      return Refuse("服务器发来的文件列表签名校验失败，文件列表可能已被篡改，安装已停止。");
    case sign::EVerdict::kExpired:
      return Refuse("服务器发来的文件列表签名已过期，请检查本机的日期和时间，或稍后再试。");
    case sign::EVerdict::kRolledBack:
      std::snprintf(szText, sizeof szText, "服务器提供的版本(%llu)比已安装的版本(%llu)旧，安装已停止。",
                    static_cast<unsigned long long>(v.nSerial), static_cast<unsigned long long>(nInstalled));
      return Refuse(szText);
    case sign::EVerdict::kNoMemory:
      std::snprintf(szText, sizeof szText, "检查文件列表的签名时，分配内存(%zu字节)失败！", nLength);
      return Refuse(szText);
  }
  return Refuse("服务器发来的文件列表签名校验失败，安装已停止。");
}

std::optional<std::string> CReleaseTrust::CheckDigestsPresent(const std::vector<FileRecord>& files, size_t nFirst) {
  if (!m_bEnabled) return std::nullopt;
  for (size_t i = nFirst; i < files.size(); ++i)
    if (!files[i].bHasSha256) return Refuse("文件(" + Label(files[i]) + ")在文件列表中没有校验值，安装已停止。");
  return std::nullopt;
}

std::optional<std::string> CReleaseTrust::CheckContent(const FileRecord& record, const uint8_t* pContent,
                                                       size_t nSize) {
  if (!m_bEnabled) return std::nullopt;
  // Hashed only after the test above, so a build without keys does not pay for it.
  return CheckDigest(record, CSha256::Of(pContent, nSize));
}

std::optional<std::string> CReleaseTrust::CheckDigest(const FileRecord& record, const std::array<uint8_t, 32>& digest) {
  if (!m_bEnabled) return std::nullopt;
  if (!record.bHasSha256) return Refuse("文件(" + Label(record) + ")在文件列表中没有校验值，安装已停止。");
  if (digest != record.sha256) return Refuse("文件(" + Label(record) + ")校验失败，可能在传输中被篡改，安装已停止。");
  return std::nullopt;
}

bool CReleaseTrust::RecordInstalledSerial(const std::string& strInstallDir) const {
  if (!m_bEnabled || !m_nAcceptedSerial) return true;
  const std::string strIni = SetupInfoPath(strInstallDir);
  // A certificate is only accepted when it is not older than the one kept.
  if (m_nAcceptedCertSerial && !WriteIniValue(strIni, "setup", kCertSerialKey, std::to_string(*m_nAcceptedCertSerial)))
    return false;
  return WriteIniValue(strIni, "setup", kSerialKey, std::to_string(*m_nAcceptedSerial));
}

}  // namespace veltroy
