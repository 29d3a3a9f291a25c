// What the registry's two forms (key files on Linux, the system's registry on
// Windows) share: the root names and the registry's case-blind value names.
#include <algorithm>
#include <string>

#include "platform/registry.h"

namespace veltroy {
namespace {

struct RootName {
  const char* pszName;
  RegRoot root;
};

constexpr RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", RegRoot::ClassesRoot},
    {"HKEY_CURRENT_USER", RegRoot::CurrentUser},
    {"HKEY_LOCAL_MACHINE", RegRoot::LocalMachine},
    {"HKEY_USERS", RegRoot::Users},
    {"HKEY_PERFORMANCE_DATA", RegRoot::PerformanceData},
    {"HKEY_CURRENT_CONFIG", RegRoot::CurrentConfig},
    {"HKEY_DYN_DATA", RegRoot::DynData},
};

// Independent of the locale. Bytes of UTF-8 sequences pass unchanged, so names that differ in the
// case of a non-ASCII letter stay distinct.
char UpperAscii(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

bool EqualNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  // Both texts must end together: "HKEY_USER" against "HKEY_USERS" stops with b[i] at 'S' and is
  // not equal.
  return i == a.size() && b[i] == '\0';
}

}  // namespace

// The map's ordering. "abc" and "ABC" are equivalent under it, so they reach the same entry, which
// keeps the spelling it was first inserted with.
bool RegNameLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
    // signed.
    unsigned char ca = static_cast<unsigned char>(UpperAscii(a[i]));
    unsigned char cb = static_cast<unsigned char>(UpperAscii(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

std::optional<RegRoot> RegRootFromName(const std::string& strName) {
  for (const RootName& r : kRoots)
    if (EqualNoCase(strName, r.pszName)) return r.root;
  return std::nullopt;
}

const char* RegRootName(RegRoot root) {
  for (const RootName& r : kRoots)
    if (r.root == root) return r.pszName;
  return "";
}

bool CRegKey::SetDword(const std::string& strName, uint32_t nValue) {
  RegValue value;
  value.nType = kRegDword;
  // Least significant byte first, whatever the host's byte order: 0x00000102 becomes 02 01 00 00.
  value.data = {static_cast<uint8_t>(nValue), static_cast<uint8_t>(nValue >> 8), static_cast<uint8_t>(nValue >> 16),
                static_cast<uint8_t>(nValue >> 24)};
  return SetValue(strName, value);
}

}  // namespace veltroy
