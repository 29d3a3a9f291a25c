// PublicMode under the configured key, on a temporary HOME.
#include <sys/stat.h>

#include <filesystem>

#include "dialog_fixture.h"
#include "platform/registry.h"

namespace veltroy {
namespace {

// Drives the dialog's SetPublicMode and the CRegKey class beneath it, then judges them mostly by
// the text of the key files they leave. A test first prepares the store, the configuration or
// strExe, then calls Make to build the dialog, and only then acts on it. KeyFile and KeyText
// describe where the default key is stored and how its file reads, so they must change together
// with the store's format.
class RegistryTest : public DialogTest {
 protected:
  // The root and the parent keys become folders and the last key becomes the .reg file.
  std::string KeyFile() const {
    return home.Under(".config/registry/HKEY_CURRENT_USER/Software/Ostberry/Jorvane/Settings/Quarmot.reg");
  }
  static std::string KeyText(const std::string& strValueLine) {
    return "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Ostberry\\Jorvane\\Settings\\Quarmot]\n" + strValueLine + "\n";
  }
  // The stored value as text, or "" when there is none.
  std::string Stored() const {
    std::optional<std::string> text = test::TempHome::ReadFile(KeyFile());
    if (!text) return "";
    size_t nPos = text->find("\"PublicMode\"=");
    if (nPos == std::string::npos) return "";
    // 13 is the length of "PublicMode"= with its quotes and equals sign, so the result is the rest
    // of that line, such as dword:00000001.
    return text->substr(nPos + 13, text->find('\n', nPos) - nPos - 13);
  }
};

TEST_F(RegistryTest, PublicModeCases) {
  struct Case {
    const char* pszName;
    const char* pszStoredLine;  // nullptr: no key file
    bool bFlag;
    const char* pszAfter;
    bool bRewritten;
  };
  // A true flag ends at 1 whatever was stored. A false flag keeps a stored number, even 1, and
  // writes 0 only where there is no number. A value that is already right causes no write. The
  // "another value only" row must stay last, because the check after the loop looks for its Other
  // value.
  const Case cases[] = {
      {"no value, plain install", nullptr, false, "dword:00000000", true},
      {"no value, personalised", nullptr, true, "dword:00000001", true},
      {"stored 1, plain install", "\"PublicMode\"=dword:00000001", false, "dword:00000001", false},
      {"stored 1, personalised", "\"PublicMode\"=dword:00000001", true, "dword:00000001", false},
      {"stored 0, personalised", "\"PublicMode\"=dword:00000000", true, "dword:00000001", true},
      {"stored 0, plain install", "\"PublicMode\"=dword:00000000", false, "dword:00000000", false},
      {"a long text becomes a number", "\"PublicMode\"=\"abcdef\"", false, "dword:00000000", true},
      {"another value only", "\"Other\"=dword:00000005", true, "dword:00000001", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::filesystem::remove_all(home.Under(".config/registry"));
    // A comment only survives while the file is not rewritten.
    if (c.pszStoredLine) {
      ASSERT_TRUE(test::TempHome::WriteFile(KeyFile(), KeyText(c.pszStoredLine) + "; mark\n"));
    }
    Make();
    EXPECT_TRUE(dlg->SetPublicMode(c.bFlag));
    EXPECT_EQ(Stored(), c.pszAfter);
    std::optional<std::string> text = test::TempHome::ReadFile(KeyFile());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("; mark") == std::string::npos, c.bRewritten);
  }
  // Other values are kept when PublicMode is written.
  std::optional<std::string> text = test::TempHome::ReadFile(KeyFile());
  EXPECT_NE(text->find("\"Other\"=dword:00000005"), std::string::npos);
}

TEST_F(RegistryTest, KeyPaths) {
  struct Case {
    const char* pszPath;
    bool bResult;
  };
  // The root name matches in either case and still lands in the upper-case folder. Short root
  // names, a missing separator, parent steps and an empty subkey are refused, and no key file
  // appears.
  const Case cases[] = {
      {"hkey_current_user\\Software\\Ostberry\\Jorvane\\Settings\\Quarmot", true},
      {"HKEY_CURRENT_USERSoftware", false},  // no separator
      {"HKCU\\Software\\Ostberry", false},
      {"HKEY_CURRENT_USER\\Software\\..\\..\\escape", false},
      {"HKEY_CURRENT_USER\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszPath);
    std::filesystem::remove_all(home.Under(".config/registry"));
    config.Set(120, c.pszPath);
    Make();
    EXPECT_EQ(dlg->SetPublicMode(true), c.bResult);
    EXPECT_EQ(std::filesystem::exists(KeyFile()), c.bResult);
  }
  EXPECT_FALSE(std::filesystem::exists(home.Under("escape.reg")));
}

TEST_F(RegistryTest, CorruptKeyFileIsWrittenAnew) {
  // Without the REGEDIT4 header the file counts as having no values: the 1 in it is ignored, so a
  // false flag writes 0 where a readable 1 would have been kept.
  ASSERT_TRUE(test::TempHome::WriteFile(KeyFile(), "garbage\n\"PublicMode\"=dword:00000001\n"));
  Make();
  EXPECT_TRUE(dlg->SetPublicMode(false));
  EXPECT_EQ(Stored(), "dword:00000000");
  EXPECT_EQ(*test::TempHome::ReadFile(KeyFile()), KeyText("\"PublicMode\"=dword:00000000"));
}

TEST_F(RegistryTest, OtherRootsLiveInTheSystemStore) {
  config.Set(120, "HKEY_LOCAL_MACHINE\\Software\\Veltroy");
  Make();
  EXPECT_TRUE(dlg->SetPublicMode(true));
  EXPECT_TRUE(std::filesystem::exists(home.SystemRegistry() + "/HKEY_LOCAL_MACHINE/Software/Veltroy.reg"));

  // A store that cannot be written fails as a key without rights does.
  ASSERT_TRUE(test::TempHome::WriteFile(home.Under("blocker"), "x"));
  // A regular file stands where a parent folder is needed, so the store cannot be created. The
  // same dialog is used again, which works only because the variable is looked up at the time of
  // the call.
  setenv("VELTROY_SYSTEM_REGISTRY", home.Under("blocker/registry").c_str(), 1);
  EXPECT_FALSE(dlg->SetPublicMode(true));
}

TEST_F(RegistryTest, ValueTypesRoundTrip) {
  std::optional<CRegKey> key = CRegKey::Create(RegRoot::CurrentUser, "Software\\Types");
  ASSERT_TRUE(key);
  // The quote and the backslash need escaping in the text file, and the final 0 is part of the
  // data that must come back.
  RegValue text{kRegSz, {'a', '"', '\\', 'b', 0}};
  RegValue raw{7, {0x61, 0x00, 0x00}};
  ASSERT_TRUE(key->SetValue("Text", text));
  ASSERT_TRUE(key->SetValue("Raw", raw));
  ASSERT_TRUE(key->SetDword("Number", 0x12345678));
  struct stat st {};
  ASSERT_EQ(stat(key->FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<CRegKey> again = CRegKey::Create(RegRoot::CurrentUser, "Software\\Types");
  ASSERT_TRUE(again);
  uint8_t buf[8] = {};
  uint32_t nType = 0, nSize = 0;
  EXPECT_TRUE(again->QueryValue("text", buf, sizeof buf, &nType, &nSize));  // names are case-blind
  EXPECT_EQ(nType, kRegSz);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + nSize), text.data);
  EXPECT_TRUE(again->QueryValue("Raw", buf, sizeof buf, &nType, &nSize));
  EXPECT_EQ(nType, 7u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + nSize), raw.data);
  // The stored text takes 5 bytes including its terminator, one more than the 4 offered. The type
  // and size outputs may be left out.
  EXPECT_FALSE(again->QueryValue("Text", buf, 4));  // longer than the buffer
  EXPECT_TRUE(again->QueryValue("Number", buf, 4));
  // Numbers come back with the low byte first: 0x12345678 gives 78 56 34 12.
  EXPECT_EQ(buf[0], 0x78);
  EXPECT_EQ(buf[3], 0x12);
}

TEST_F(RegistryTest, UserIdTag) {
  struct Case {
    const char* pszExe;
    bool bFound;
    uint32_t nUserId;
  };
  const Case cases[] = {
      {"setup_U1234.exe", true, 1234}, {"setup_u.exe", true, 0}, {"setup.exe", false, 99},  // untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszExe);
    strExe = c.pszExe;
    Make();
    // Starts as the opposite of the expected answer, so the call must set it. The 99 shows that
    // the id is left alone when there is no tag, while a tag without digits gives 0.
    bool bFound = !c.bFound;
    uint32_t nUserId = 99;
    dlg->GetUserIdTag(bFound, nUserId);
    EXPECT_EQ(bFound, c.bFound);
    EXPECT_EQ(nUserId, c.nUserId);
  }
}

}  // namespace
}  // namespace veltroy
