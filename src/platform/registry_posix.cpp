// Key files in regedit syntax:
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Software\Example]
//   "PublicMode"=dword:00000001
//   "Text"="a \"quoted\" value"
//   "Raw"=hex(7):61,00,00
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/home_dir.h"

namespace veltroy {

namespace {

// Create treats a longer file as corrupt and writes an empty key in its place.
constexpr size_t kMaxKeyFile = 1024 * 1024;

std::string Quote(const std::string& strText) {
  std::string strOut = "\"";
  for (char ch : strText) {
    if (ch == '"' || ch == '\\') strOut += '\\';
    strOut += ch;
  }
  return strOut + "\"";
}

// A quoted text at s[i]; i moves past the closing quote.
bool ParseQuoted(const std::string& s, size_t& i, std::string& strOut) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') {
      ++i;
      return true;
    }
    if (s[i] == '\\') {
      // The character after a backslash is taken as it stands, so an escaped n reads as n. A
      // backslash that ends the text has nothing to escape and fails.
      if (++i == s.size()) return false;
    }
    strOut += s[i];
  }
  return false;
}

// Reads two-digit bytes separated by commas and appends them to out: "61,00" gives two bytes, "6"
// and "61;00" fail. Empty text is a valid value of no bytes.
bool ParseHexBytes(const std::string& s, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < s.size()) {
    // The digits are checked before stoul sees them, because it would accept a sign or a leading
    // space and throws when it finds no digit.
    if (i + 2 > s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
      return false;
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
    if (i < s.size()) {
      if (s[i] != ',') return false;
      ++i;
    }
  }
  return true;
}

// Splits a line into its quoted name and its data, then picks the type from the data's prefix. On
// false, strName and value may be half filled, so the caller must drop them.
bool ParseValueLine(const std::string& strLine, std::string& strName, RegValue& value) {
  size_t i = 0;
  if (!ParseQuoted(strLine, i, strName)) return false;
  if (i >= strLine.size() || strLine[i] != '=') return false;
  std::string strData = strLine.substr(i + 1);
  value = RegValue{};
  if (strData.rfind("dword:", 0) == 0) {
    std::string strHex = strData.substr(6);
    // Exactly eight digits, so the number fits in 32 bits and stoul cannot throw.
    if (strHex.size() != 8) return false;
    for (char ch : strHex)
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    uint32_t n = static_cast<uint32_t>(std::stoul(strHex, nullptr, 16));
    value.nType = kRegDword;
    value.data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                  static_cast<uint8_t>(n >> 24)};
    return true;
  }
  if (!strData.empty() && strData[0] == '"') {
    size_t k = 0;
    std::string strText;
    // The closing quote must be the last character; text after it makes the line malformed.
    if (!ParseQuoted(strData, k, strText) || k != strData.size()) return false;
    value.nType = kRegSz;
    value.data.assign(strText.begin(), strText.end());
    // The file holds the text without its NUL, while a REG_SZ RegValue includes it.
    value.data.push_back(0);
    return true;
  }
  if (strData.rfind("hex:", 0) == 0) {
    value.nType = kRegBinary;
    return ParseHexBytes(strData.substr(4), value.data);
  }
  if (strData.rfind("hex(", 0) == 0) {
    size_t nClose = strData.find("):");
    // A closing bracket at index 4 means "hex():", which names no type.
    if (nClose == std::string::npos || nClose <= 4) return false;
    std::string strType = strData.substr(4, nClose - 4);
    for (char ch : strType)
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    // Eight hex digits are the most that a 32-bit type number can have.
    if (strType.size() > 8) return false;
    value.nType = static_cast<uint32_t>(std::stoul(strType, nullptr, 16));
    return ParseHexBytes(strData.substr(nClose + 2), value.data);
  }
  return false;
}

// false: the file is not a key file (it is then treated as missing).
bool ParseKeyFile(const std::string& strText, RegValues& values) {
  std::istringstream in(strText);
  std::string strLine;
  bool bHeader = false;
  while (std::getline(in, strLine)) {
    // getline leaves the carriage return of a CRLF line end in place, and the checks for ']' and
    // for the closing quote would fail on it.
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    if (strLine.empty() || strLine[0] == ';') continue;
    if (strLine == "REGEDIT4") continue;
    if (strLine[0] == '[') {
      // One file holds one key, so a second section line makes it corrupt. The name between the
      // brackets is not compared with the key being opened.
      if (bHeader || strLine.back() != ']') return false;
      bHeader = true;
      continue;
    }
    std::string strName;
    RegValue value;
    if (!bHeader || !ParseValueLine(strLine, strName, value)) return false;
    // A name that occurs twice, even in different case, ends up with the later value.
    values[strName] = std::move(value);
  }
  // Without a section line, as in an empty file, this is no key file.
  return bHeader;
}

// Creates each prefix in turn, for the owner only: "/a/b" makes "/a", then "/a/b". Starting at 1
// skips the leading slash, which would give an empty prefix.
bool MakeDirectories(const std::string& strDir) {
  for (size_t nPos = 1; nPos <= strDir.size(); ++nPos) {
    if (nPos != strDir.size() && strDir[nPos] != '/') continue;
    std::string strPrefix = strDir.substr(0, nPos);
    if (mkdir(strPrefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir reports EEXIST for a plain file too, so only this check proves that the path is a
  // directory.
  struct stat st {};
  return stat(strDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string RegRootDirectory(RegRoot root) {
  if (root == RegRoot::CurrentUser) {
    std::string strConfig = ConfigHomeDirectory();
    if (strConfig.empty()) return {};
    return strConfig + "/registry/" + RegRootName(root);
  }
  const char* pszSystem = std::getenv("VELTROY_SYSTEM_REGISTRY");
  // A variable that is set but empty counts as unset.
  std::string strBase = pszSystem && *pszSystem ? pszSystem : "/var/lib/veltroy/registry";
  return strBase + "/" + RegRootName(root);
}

CRegKey::CRegKey(RegRoot root, std::string strSubKey, std::string strFile)
    : m_root(root), m_strSubKey(std::move(strSubKey)), m_strFile(std::move(strFile)) {}

namespace {

// The key file of a sub key; nullopt for a malformed one.
std::optional<std::string> KeyFileOf(RegRoot root, const std::string& strSubKey) {
  std::string strRel;
  size_t nStart = 0;
  for (;;) {
    size_t nSep = strSubKey.find('\\', nStart);
    std::string strPart = strSubKey.substr(nStart, nSep == std::string::npos ? std::string::npos : nSep - nStart);
    // A part must name one level: nothing that the file system reads as a
    // path of its own.
    if (strPart.empty() || strPart == "." || strPart == ".." || strPart.find('/') != std::string::npos ||
        strPart.find('\0') != std::string::npos)
      return std::nullopt;
    strRel += (strRel.empty() ? "" : "/") + strPart;
    if (nSep == std::string::npos) break;
    nStart = nSep + 1;
  }
  std::string strRoot = RegRootDirectory(root);
  if (strRoot.empty()) return std::nullopt;
  return strRoot + "/" + strRel + ".reg";
}

}  // namespace

bool RegKeyExists(RegRoot root, const std::string& strSubKey) {
  const std::optional<std::string> file = KeyFileOf(root, strSubKey);
  struct stat st {};
  return file && stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteRegKey(RegRoot root, const std::string& strSubKey) {
  const std::optional<std::string> file = KeyFileOf(root, strSubKey);
  if (!file) return false;
  return unlink(file->c_str()) == 0 || errno == ENOENT;
}

std::optional<CRegKey> CRegKey::Create(RegRoot root, const std::string& strSubKey) {
  const std::optional<std::string> file = KeyFileOf(root, strSubKey);
  if (!file) return std::nullopt;
  const std::string& strFile = *file;
  if (!MakeDirectories(strFile.substr(0, strFile.find_last_of('/')))) return std::nullopt;

  CRegKey key(root, strSubKey, strFile);
  bool bLoaded = false;
  std::ifstream in(strFile, std::ios::binary);
  if (in) {
    std::string strText;
    // A read error (a directory in the key file's place) throws from inside
    // the copy: the key is unreadable, and written anew below (which fails).
    try {
      strText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      strText.assign(kMaxKeyFile + 1, '\0');
    }
    if (strText.size() <= kMaxKeyFile && ParseKeyFile(strText, key.m_values))
      bLoaded = true;
    else
      key.m_values.clear();
  }
  // A missing or corrupt key file is written anew; an existing one must be
  // writable, as a key opened with full access is.
  if (!bLoaded) {
    if (!key.Save(key.m_values)) return std::nullopt;
  } else if (access(strFile.c_str(), W_OK) != 0 ||
             access(strFile.substr(0, strFile.find_last_of('/')).c_str(), W_OK) != 0) {
    return std::nullopt;
  }
  return key;
}

bool CRegKey::QueryValue(const std::string& strName, uint8_t* pBuf, uint32_t nCapacity, uint32_t* pType,
                         uint32_t* pSize) const {
  // Answers from the values loaded by Create and changed through this object; the file is not read
  // again.
  auto it = m_values.find(strName);
  if (it == m_values.end()) return false;
  // Type and size are set before the capacity test, so a caller whose buffer is too small learns
  // the size: a 5-byte value with capacity 4 gives false and *pSize 5.
  if (pType) *pType = it->second.nType;
  if (pSize) *pSize = static_cast<uint32_t>(it->second.data.size());
  if (it->second.data.size() > nCapacity) return false;
  std::copy(it->second.data.begin(), it->second.data.end(), pBuf);
  return true;
}

bool CRegKey::SetValue(const std::string& strName, const RegValue& value) {
  // The change is made on a copy that replaces m_values only after the file is written, so a
  // failed write leaves memory and file in agreement.
  RegValues values = m_values;
  values[strName] = value;
  if (!Save(values)) return false;
  m_values = std::move(values);
  return true;
}

bool CRegKey::DeleteValue(const std::string& strName) {
  if (m_values.find(strName) == m_values.end()) return true;
  RegValues values = m_values;
  values.erase(strName);
  if (!Save(values)) return false;
  m_values = std::move(values);
  return true;
}

// Writes all the values in the syntax that ParseKeyFile reads, choosing for each a form that reads
// back as the same type and bytes.
bool CRegKey::Save(const RegValues& values) const {
  std::string strText = "REGEDIT4\n\n[";
  strText += std::string(RegRootName(m_root)) + "\\" + m_strSubKey + "]\n";
  for (const auto& [strName, value] : values) {
    strText += Quote(strName) + "=";
    // The longest texts, "dword:" with eight digits and "hex(ffffffff):", have 14 characters and a
    // NUL, so they fit.
    char szHex[16];
    if (value.nType == kRegDword && value.data.size() == 4) {
      // Bytes 01 00 00 00 give dword:00000001. The top byte is made unsigned before the shift,
      // since 0x80 or more shifted by 24 does not fit a signed int.
      uint32_t n = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (uint32_t{value.data[3]} << 24);
      std::snprintf(szHex, sizeof szHex, "dword:%08x", n);
      strText += szHex;
    } else if (value.nType == kRegSz && !value.data.empty() && value.data.back() == 0 &&
               std::find(value.data.begin(), value.data.end() - 1, 0) == value.data.end() - 1 &&
               std::find(value.data.begin(), value.data.end(), '\n') == value.data.end()) {
      // Quotes can hold only text with a single NUL, at its end, and no line feed: the reader
      // splits at line feeds and adds one NUL itself. Other REG_SZ data is written as hex(1).
      strText += Quote(std::string(value.data.begin(), value.data.end() - 1));
    } else {
      if (value.nType == kRegBinary) {
        strText += "hex:";
      } else {
        std::snprintf(szHex, sizeof szHex, "hex(%x):", value.nType);
        strText += szHex;
      }
      // Empty data writes nothing after the colon, which ParseHexBytes reads back as no bytes.
      for (size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(szHex, sizeof szHex, i ? ",%02x" : "%02x", value.data[i]);
        strText += szHex;
      }
    }
    strText += "\n";
  }
  return WriteFileAtomically(m_strFile, strText.data(), strText.size(), FileAccess::kPrivate);
}

}  // namespace veltroy
