#include "support/temp_home.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace veltroy::test {
namespace {

#ifdef _WIN32
// The C runtime's environment (what getenv reads); an empty value unsets.
void SetVariable(const char* pszName, const char* pszValue) { _putenv_s(pszName, pszValue); }
void UnsetVariable(const char* pszName) { _putenv_s(pszName, ""); }

// A fresh directory of the temporary folder ('/' separators, as our paths).
std::string MakeTempRoot() {
  static std::atomic<unsigned> s_nCounter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("veltroy-home-" + std::to_string(now) + "-" + std::to_string(s_nCounter++));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
  }
  throw std::runtime_error("no temporary directory");
}
#else
void SetVariable(const char* pszName, const char* pszValue) { setenv(pszName, pszValue, 1); }
void UnsetVariable(const char* pszName) { unsetenv(pszName); }

std::string MakeTempRoot() {
  std::string strTemplate = (std::filesystem::temp_directory_path() / "veltroy-home-XXXXXX").string();
  std::vector<char> name(strTemplate.begin(), strTemplate.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  return name.data();
}
#endif

}  // namespace

TempHome::TempHome() {
  m_strRoot = MakeTempRoot();
  m_strHome = m_strRoot + "/home";
  m_strSystem = m_strRoot + "/system-registry";
  std::filesystem::create_directories(m_strHome);
  SetEnv("HOME", m_strHome);
  SetEnv("XDG_CONFIG_HOME", m_strHome + "/.config");
  SetEnv("XDG_DATA_HOME", m_strHome + "/.local/share");
  SetEnv("XDG_CACHE_HOME", m_strHome + "/.cache");
  SetEnv("XDG_STATE_HOME", m_strHome + "/.local/state");
  SetEnv("VELTROY_SYSTEM_REGISTRY", m_strSystem);
  UnsetEnv("XDG_DESKTOP_DIR");
}

TempHome::~TempHome() {
  for (const auto& [strName, value] : m_saved) {
    if (value)
      SetVariable(strName.c_str(), value->c_str());
    else
      UnsetVariable(strName.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(m_strRoot, ec);
}

void TempHome::SetEnv(const char* pszName, const std::string& strValue) {
  if (!m_saved.count(pszName)) {
    const char* pszOld = getenv(pszName);
    m_saved[pszName] = pszOld ? std::optional<std::string>(pszOld) : std::nullopt;
  }
  SetVariable(pszName, strValue.c_str());
}

void TempHome::UnsetEnv(const char* pszName) {
  if (!m_saved.count(pszName)) {
    const char* pszOld = getenv(pszName);
    m_saved[pszName] = pszOld ? std::optional<std::string>(pszOld) : std::nullopt;
  }
  UnsetVariable(pszName);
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
