#include "install/ini_file.h"

// Bytes stay as they are: the file holds numbers and whatever other tools wrote.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include "platform/atomic_file.h"
#include "platform/file_system.h"

namespace veltroy {

namespace {

// An INI file of ours is small; anything larger is not one.
constexpr size_t kMaxIniBytes = 1 << 20;

// 0: read (or missing, text empty); -1: exists but unreadable. A symbolic
// link is never read through: it counts as missing, and the write replaces
// the link itself (so another file of the user's is never copied here).
int ReadWhole(const std::string& strPath, std::string& text) {
  switch (ReadFileNoFollow(strPath, text, kMaxIniBytes)) {
    case ReadResult::kOk:
      return 0;
    case ReadResult::kMissing:
      text.clear();
      return 0;
    case ReadResult::kFailed:
      break;
  }
  return -1;
}

}  // namespace

bool WriteIniValue(const std::string& strPath, const std::string& strSection, const std::string& strKey,
                   const std::string& strValue) {
  std::string text;
  if (ReadWhole(strPath, text) != 0) return false;
  CSimpleIniA ini(false, false, false);
  if (!text.empty() && ini.LoadData(text.data(), text.size()) < 0) return false;
  if (ini.SetValue(strSection.c_str(), strKey.c_str(), strValue.c_str()) < 0) return false;
  std::string out;
  if (ini.Save(out, false) < 0) return false;
  return WriteFileAtomically(strPath, out.data(), out.size());
}

std::string ReadIniValue(const std::string& strPath, const std::string& strSection, const std::string& strKey,
                         const std::string& strDefault) {
  std::string text;
  if (ReadWhole(strPath, text) != 0 || text.empty()) return strDefault;
  CSimpleIniA ini(false, false, false);
  if (ini.LoadData(text.data(), text.size()) < 0) return strDefault;
  const char* v = ini.GetValue(strSection.c_str(), strKey.c_str(), nullptr);
  return v != nullptr ? std::string(v) : strDefault;
}

}  // namespace veltroy
