// A per-user key/value store with registry semantics. A key is a file
// ${XDG_CONFIG_HOME:-~/.config}/registry/HKEY_CURRENT_USER/<sub key, '/' for '\'>.reg holding
// regedit-syntax value lines ("PublicMode"=dword:00000001). The other roots
// live under /var/lib/veltroy/registry (VELTROY_SYSTEM_REGISTRY overrides it),
// which an ordinary user cannot write, so creating a key there fails as it
// would without rights.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltroy {

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine, Users, PerformanceData, CurrentConfig, DynData };

// The seven root names, compared without regard to case, in their order.
std::optional<RegRoot> RegRootFromName(const std::string& strName);
const char* RegRootName(RegRoot root);

enum RegType : uint32_t { kRegSz = 1, kRegBinary = 3, kRegDword = 4 };

struct RegValue {
  uint32_t nType = kRegDword;
  std::vector<uint8_t> data;  // REG_SZ: the text and its NUL; REG_DWORD: 4 bytes little-endian
};

// Value names compare without regard to case, as the registry's do.
struct RegNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using RegValues = std::map<std::string, RegValue, RegNameLess>;

class CRegKey {
 public:
  // Creates the key (and its parents) or opens it. nullopt when the sub key
  // is malformed (empty, or an empty, "." or ".." part) or the key cannot be
  // created or written. A corrupt key file is treated as missing and written
  // anew.
  static std::optional<CRegKey> Create(RegRoot root, const std::string& strSubKey);

  // Reads up to nCapacity bytes of a value. false when the value is missing
  // or longer than nCapacity.
  bool QueryValue(const std::string& strName, uint8_t* pBuf, uint32_t nCapacity, uint32_t* pType = nullptr,
                  uint32_t* pSize = nullptr) const;
  // Sets a value, rewriting the key file atomically. false when it could not
  // be written (the key keeps its old values then).
  bool SetValue(const std::string& strName, const RegValue& value);
  bool SetDword(const std::string& strName, uint32_t nValue);
  // Removes a value; true when it is gone (also when it was never there).
  bool DeleteValue(const std::string& strName);

  const std::string& FilePath() const { return m_strFile; }

 private:
  CRegKey(RegRoot root, std::string strSubKey, std::string strFile);
  bool Save(const RegValues& values) const;

  RegRoot m_root;
  std::string m_strSubKey;
  std::string m_strFile;
  RegValues m_values;
};

// Whether the key exists (nothing is created).
bool RegKeyExists(RegRoot root, const std::string& strSubKey);
// Removes the key with its values (a key without sub keys, as ours are);
// true when it is gone, also when it was never there.
bool DeleteRegKey(RegRoot root, const std::string& strSubKey);

// The directory of a root's key files.
std::string RegRootDirectory(RegRoot root);

}  // namespace veltroy
