// The registry itself: RegCreateKeyExW / RegSetValueExW, names in UTF-16.
// REG_SZ values hold UTF-8 text and its NUL on our side, UTF-16 in the
// registry.
#include "platform/registry.h"

#include <algorithm>

#include "platform/win32_text.h"

namespace veltroy {
namespace {

// The switch covers every enumerator; the return after it is reached only with a value outside the
// enum.
HKEY RootHandle(RegRoot root) {
  switch (root) {
    case RegRoot::ClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegRoot::CurrentUser:
      return HKEY_CURRENT_USER;
    case RegRoot::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RegRoot::Users:
      return HKEY_USERS;
    case RegRoot::PerformanceData:
      return HKEY_PERFORMANCE_DATA;
    case RegRoot::CurrentConfig:
      return HKEY_CURRENT_CONFIG;
    case RegRoot::DynData:
      return HKEY_DYN_DATA;
  }
  return HKEY_CURRENT_USER;
}

// Opens the key for the given access; closed with the holder.
struct CKeyHandle {
  // Stays null when opening fails, and the destructor then closes nothing. A copy would close the
  // same key twice, so the holder is used only as a local.
  HKEY h = nullptr;
  ~CKeyHandle() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

// There is no directory here, so the root's name takes its place. Create builds FilePath() on the
// same pattern, such as HKEY_CURRENT_USER\Software\Example.
std::string RegRootDirectory(RegRoot root) { return RegRootName(root); }

CRegKey::CRegKey(RegRoot root, std::string strSubKey, std::string strFile)
    : m_root(root), m_strSubKey(std::move(strSubKey)), m_strFile(std::move(strFile)) {}

bool RegKeyExists(RegRoot root, const std::string& strSubKey) {
  std::wstring sub;
  if (strSubKey.empty() || !WidenChecked(strSubKey, sub)) return false;
  CKeyHandle key;
  return RegOpenKeyExW(RootHandle(root), sub.c_str(), 0, KEY_QUERY_VALUE, &key.h) == ERROR_SUCCESS;
}

bool DeleteRegKey(RegRoot root, const std::string& strSubKey) {
  std::wstring sub;
  if (strSubKey.empty() || !WidenChecked(strSubKey, sub)) return false;
  const LSTATUS n = RegDeleteKeyW(RootHandle(root), sub.c_str());
  return n == ERROR_SUCCESS || n == ERROR_FILE_NOT_FOUND;
}

std::optional<CRegKey> CRegKey::Create(RegRoot root, const std::string& strSubKey) {
  // The same rule as the key files: each part names one level.
  size_t nStart = 0;
  for (;;) {
    const size_t nSep = strSubKey.find('\\', nStart);
    const std::string strPart = strSubKey.substr(nStart, nSep == std::string::npos ? nSep : nSep - nStart);
    if (strPart.empty() || strPart == "." || strPart == ".." || strPart.find('/') != std::string::npos ||
        strPart.find('\0') != std::string::npos)
      return std::nullopt;
    if (nSep == std::string::npos) break;
    nStart = nSep + 1;
  }
  std::wstring sub;
  if (!WidenChecked(strSubKey, sub)) return std::nullopt;
  CKeyHandle key;
  // Proves that the key exists or can be created, with the rights to read and set values. The
  // handle closes on return: QueryValue and SetValue open the key again by name, and m_values
  // stays empty.
  if (RegCreateKeyExW(RootHandle(root), sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key.h, nullptr) != ERROR_SUCCESS)
    return std::nullopt;
  return CRegKey(root, strSubKey, std::string(RegRootName(root)) + "\\" + strSubKey);
}

bool CRegKey::QueryValue(const std::string& strName, uint8_t* pBuf, uint32_t nCapacity, uint32_t* pType,
                         uint32_t* pSize) const {
  std::wstring sub, name;
  if (!WidenChecked(m_strSubKey, sub) || !WidenChecked(strName, name)) return false;
  CKeyHandle key;
  // Asks for read access alone, as SetValue asks for write access alone.
  if (RegOpenKeyExW(RootHandle(m_root), sub.c_str(), 0, KEY_QUERY_VALUE, &key.h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // Without a buffer the call reports only the type and the size in bytes; the next call fetches
  // the data.
  if (RegQueryValueExW(key.h, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  std::vector<uint8_t> raw(size);
  // If the value grew since the first call, the buffer is too small and the query fails. If it
  // shrank, size now holds the smaller count and raw is cut to it.
  if (RegQueryValueExW(key.h, name.c_str(), nullptr, &type, raw.data(), &size) != ERROR_SUCCESS) return false;
  raw.resize(size);
  std::vector<uint8_t> data;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    // Counts whole UTF-16 units, so an odd last byte is dropped: 7 bytes give 3 units.
    std::wstring text(raw.size() / 2, L'\0');
    std::copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(text.size() * 2),
              reinterpret_cast<uint8_t*>(text.data()));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    std::string utf8;
    if (!NarrowChecked(text, utf8)) return false;
    data.assign(utf8.begin(), utf8.end());
    // The registry may hold a string with no NUL or with several. They were all stripped from the
    // end above, so the caller gets exactly one.
    data.push_back(0);
  } else {
    data = std::move(raw);
  }
  if (pType) *pType = type;
  // For text this is the size after conversion, not the registry's: a single é is 4 bytes there
  // with its NUL, but 3 here.
  if (pSize) *pSize = static_cast<uint32_t>(data.size());
  if (data.size() > nCapacity) return false;
  std::copy(data.begin(), data.end(), pBuf);
  return true;
}

bool CRegKey::DeleteValue(const std::string& strName) {
  std::wstring sub, name;
  if (!WidenChecked(m_strSubKey, sub) || !WidenChecked(strName, name)) return false;
  CKeyHandle key;
  if (RegOpenKeyExW(RootHandle(m_root), sub.c_str(), 0, KEY_SET_VALUE, &key.h) != ERROR_SUCCESS) return false;
  const LSTATUS n = RegDeleteValueW(key.h, name.c_str());
  return n == ERROR_SUCCESS || n == ERROR_FILE_NOT_FOUND;
}

bool CRegKey::SetValue(const std::string& strName, const RegValue& value) {
  std::wstring sub, name;
  if (!WidenChecked(m_strSubKey, sub) || !WidenChecked(strName, name)) return false;
  CKeyHandle key;
  if (RegOpenKeyExW(RootHandle(m_root), sub.c_str(), 0, KEY_SET_VALUE, &key.h) != ERROR_SUCCESS) return false;
  if (value.nType == kRegSz) {
    // The text may come with or without its NUL; c_str() supplies the one that is stored.
    std::string text(value.data.begin(), value.data.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::wstring wide;
    if (!WidenChecked(text, wide)) return false;
    // The size is in bytes and includes the NUL: "abc" gives (3 + 1) * 2 = 8.
    return RegSetValueExW(key.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  // Other types go in as the bytes they are; a REG_DWORD is already in the little-endian order
  // that Windows uses.
  return RegSetValueExW(key.h, name.c_str(), 0, value.nType, value.data.data(),
                        static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS;
}

}  // namespace veltroy
