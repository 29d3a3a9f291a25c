/*
 * Decides whether a downloaded release may be installed, and words each refusal for a box. The
 * constructor parses the keys once. CheckList judges the list and keeps its serial, the digest
 * checks then tie each file to that list, and RecordInstalledSerial stores the serial, which
 * InstalledSerial reads back so that a later list can be compared with it. Refusals go through
 * Refuse, which sets a flag that nothing here clears.
 */
#include "install/release_trust.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/ini_file.h"
#include "msg/sha256.h"
#include "platform/codepage.h"

namespace veltroy {
namespace {

constexpr const char* kSetupInfo = "setupinfo.ini";
constexpr const char* kSerialKey = "ReleaseSerial";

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

}  // namespace

// Keys that do not parse leave m_bEnabled true and m_bKeysValid false; CheckList then refuses
// instead of skipping its check as it does for an empty key text.
CReleaseTrust::CReleaseTrust(const std::string& strKeys) : m_bEnabled(!strKeys.empty()) {
  std::string strError;
  if (m_bEnabled) m_bKeysValid = sign::ParsePublicKeys(strKeys, m_keys, strError);
}

std::optional<std::string> CReleaseTrust::Refuse(std::string strText) {
  m_bRefused = true;
  return strText;
}

uint64_t CReleaseTrust::InstalledSerial(const std::string& strInstallDir) {
  const std::string s = ReadIniValue(SetupInfoPath(strInstallDir), "setup", kSerialKey, "0");
  char* pEnd = nullptr;
  const unsigned long long n = std::strtoull(s.c_str(), &pEnd, 10);
  // pEnd stays at the start when there is no number to read, which gives 0; "12abc" gives 12.
  return pEnd != s.c_str() ? n : 0;
}

std::optional<std::string> CReleaseTrust::CheckList(const uint8_t* pBody, size_t nLength, uint64_t nNow,
                                                    uint64_t nInstalled) {
  if (!m_bEnabled) return std::nullopt;
  if (!m_bKeysValid) return Refuse("安装程序的签名公钥设置不正确，无法检查文件列表的签名，安装已停止。");
  const sign::Verdict v = sign::VerifyListBody(pBody, nLength, m_keys, nNow, nInstalled);
  char szText[256];
  switch (v.eResult) {
    case sign::EVerdict::kOk:
      // Set on this path alone, so after a refused first list RecordInstalledSerial finds no
      // serial to write.
      m_nAcceptedSerial = v.nSerial;
      return std::nullopt;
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
  // The switch has no default: a verdict outside its cases ends here and is refused too.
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
  // Nothing to write counts as success, which leaves false to mean a failed write.
  if (!m_bEnabled || !m_nAcceptedSerial) return true;
  return WriteIniValue(SetupInfoPath(strInstallDir), "setup", kSerialKey, std::to_string(*m_nAcceptedSerial));
}

}  // namespace veltroy
