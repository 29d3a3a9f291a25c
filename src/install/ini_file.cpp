#include "install/ini_file.h"

// Bytes stay as they are: the file holds numbers and whatever other tools wrote.
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "install/install_fs.h"

namespace veltroy {

namespace {

// 0: read (or missing, text empty); -1: exists but unreadable.
int ReadWhole(const std::string& strPath, std::string& text) {
  std::ifstream in(strPath, std::ios::binary);
  if (!in) return EntryExists(strPath) ? -1 : 0;
  std::ostringstream ss;
  // A read error (a directory in the file's place) throws from inside the
  // copy; it is an unreadable file, not a crash.
  try {
    ss << in.rdbuf();
  } catch (const std::exception&) {  // ios_base::failure of either library ABI
    return -1;
  }
  if (in.bad()) return -1;
  text = ss.str();
  return 0;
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
  return WriteFileAtomic(strPath, reinterpret_cast<const uint8_t*>(out.data()), out.size());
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
