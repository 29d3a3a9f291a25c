// A temporary HOME for one test: HOME and the XDG directories point into a
// fresh directory, the system registry into another; everything is
// restored and the tree removed afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace veltroy::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Without a trailing separator.
  const std::string& Path() const { return m_strHome; }
  // Path() + "/" + strRel
  std::string Under(const std::string& strRel) const { return m_strHome + "/" + strRel; }
  // The directory VELTROY_SYSTEM_REGISTRY points at.
  const std::string& SystemRegistry() const { return m_strSystem; }

  // Writes a file (parents created); false on failure.
  static bool WriteFile(const std::string& strPath, const std::string& strData);
  static std::optional<std::string> ReadFile(const std::string& strPath);

 private:
  void SetEnv(const char* pszName, const std::string& strValue);
  void UnsetEnv(const char* pszName);

  std::string m_strRoot;
  std::string m_strHome;
  std::string m_strSystem;
  std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace veltroy::test
