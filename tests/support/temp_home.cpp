/*
 * Gives a test a fresh temporary home by pointing process-wide environment variables into a new
 * directory. Each old value is saved in m_saved, and the destructor restores them before deleting
 * the tree. Objects whose lives overlap must be destroyed in reverse order, or the wrong values
 * come back.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace veltroy::test {

TempHome::TempHome() {
  std::string strTemplate = (std::filesystem::temp_directory_path() / "veltroy-home-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a writable, zero-terminated
  // buffer.
  std::vector<char> name(strTemplate.begin(), strTemplate.end());
  name.push_back('\0');
  // Thrown before any variable changes, since the destructor will not run to restore them.
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  m_strRoot = name.data();
  m_strHome = m_strRoot + "/home";
  m_strSystem = m_strRoot + "/system-registry";
  std::filesystem::create_directories(m_strHome);
  SetEnv("HOME", m_strHome);
  SetEnv("XDG_CONFIG_HOME", m_strHome + "/.config");
  SetEnv("XDG_DATA_HOME", m_strHome + "/.local/share");
  SetEnv("XDG_CACHE_HOME", m_strHome + "/.cache");
  SetEnv("XDG_STATE_HOME", m_strHome + "/.local/state");
  SetEnv("VELTROY_SYSTEM_REGISTRY", m_strSystem);
  // An inherited value could point outside the temporary home.
  UnsetEnv("XDG_DESKTOP_DIR");
}

TempHome::~TempHome() {
  for (const auto& [strName, value] : m_saved) {
    if (value)
      setenv(strName.c_str(), value->c_str(), 1);
    else
      unsetenv(strName.c_str());
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_strRoot, ec);
}

void TempHome::SetEnv(const char* pszName, const std::string& strValue) {
  // Only the first change saves the old value; saving again would store the test's own. nullopt
  // means it was unset.
  if (!m_saved.count(pszName)) {
    const char* pszOld = getenv(pszName);
    m_saved[pszName] = pszOld ? std::optional<std::string>(pszOld) : std::nullopt;
  }
  setenv(pszName, strValue.c_str(), 1);
}

void TempHome::UnsetEnv(const char* pszName) {
  if (!m_saved.count(pszName)) {
    const char* pszOld = getenv(pszName);
    m_saved[pszName] = pszOld ? std::optional<std::string>(pszOld) : std::nullopt;
  }
  unsetenv(pszName);
}

bool TempHome::WriteFile(const std::string& strPath, const std::string& strData) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path(), ec);
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out << strData;
  return static_cast<bool>(out);
}

// A missing file gives nullopt, an empty one an empty string.
std::optional<std::string> TempHome::ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace veltroy::test
