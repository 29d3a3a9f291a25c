// Signed releases in the install flow: with trusted keys in the build, a
// list must be signed by one of them, fresh and not older than the
// installation, and every file must match its digest; a refusal shows its
// box, quits with 1 and leaves the install directory as it was.
#include <filesystem>

#include "flow_support.h"
#include "install/ini_file.h"
#include "sign/release_sig.h"

namespace veltroy::flowtest {
namespace {

constexpr uint64_t kNow = 1800000000;

sign::CSigningKey Key(uint8_t nSeed) {
  uint8_t seed[sign::kSeedSize] = {nSeed};
  return *sign::CSigningKey::FromSeed(std::span<const uint8_t, sign::kSeedSize>(seed));
}

class TrustFlowTest : public FlowTest {
 public:
  void SetUp() override {
    m_strKeys = sign::ToHex(Key(9).Public()) + "," + sign::ToHex(m_key.Public());
    m_config.m_constants.pszTrustPublicKeys = m_strKeys.c_str();
    FlowTest::SetUp();
    DlgAccess::SessionHooks(*m_pDlg).fnUnixTime = [] { return kNow; };
  }
  void TearDown() override { FlowTest::TearDown(); }

  // A two-file release, digests in place, signed as asked.
  Bytes List(uint64_t nSerial, uint64_t nExpiry = kNow + 100) {
    Bytes body = ListReplyBody({13}, {{13, 5356}}, {F(1, "a.txt", m_contents[0]), F(2, "b.txt", m_contents[1])}, {});
    m_key.SignListBody(body.data(), body.size(), nSerial, nExpiry);
    return body;
  }
  static FileSpec F(uint32_t id, std::string name, std::optional<std::string> digestOf) {
    return FileSpec{.id1 = id, .name = std::move(name), .transferSize = 1, .digestOf = std::move(digestOf)};
  }
  size_t FileRequests() {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.body.size() == wire::kFileRequestSize;
    return n;
  }
  // An earlier installation of serial 10.
  void EarlierInstallation() {
    WriteIniValue(m_strInstall + "setupinfo.ini", "setup", "ReleaseSerial", "10");
    veltroy::test::TempHome::WriteFile(m_strInstall + "a.txt", "old a");
  }
  void ExpectRefusedWith(const std::string& strText) {
    ASSERT_EQ(BoxTexts(), std::vector<std::string>{strText});
    EXPECT_EQ(m_wnd.m_boxes[0].strCaption, "错误");
    EXPECT_EQ(m_wnd.m_quitCode, 1);
    EXPECT_FALSE(m_wnd.Completed());
    EXPECT_EQ(Read("a.txt"), "old a");
    EXPECT_FALSE(Exists("b.txt"));
    EXPECT_FALSE(Exists("Plugins"));
    EXPECT_EQ(ReadIniValue(m_strInstall + "setupinfo.ini", "setup", "ReleaseSerial"), "10");
  }

  // The release has no main program: its box is the only one expected.
  void ExpectNoRefusal() {
    for (const auto& t : BoxTexts()) EXPECT_EQ(t.find("安装已停止"), std::string::npos) << t;
    EXPECT_NE(DlgAccess::Session(*m_pDlg).GetEndReason(), CInstallSession::EndReason::kRefused);
  }

  sign::CSigningKey m_key = Key(1);
  std::string m_strKeys;
  std::vector<std::string> m_contents = {"new a", "new b"};
};

TEST_F(TrustFlowTest, SignedReleaseInstallsAndKeepsItsSerial) {
  EarlierInstallation();
  Message(List(10));  // the same serial again is fine
  EXPECT_EQ(FileRequests(), 2u);
  for (const auto& c : m_contents) Message(FileReplyBody(c));
  ExpectNoRefusal();
  EXPECT_EQ(Read("a.txt"), "new a");
  EXPECT_EQ(Read("b.txt"), "new b");
  EXPECT_EQ(ReadIniValue(m_strInstall + "setupinfo.ini", "setup", "ReleaseSerial"), "10");
  EXPECT_EQ(ReadIniValue(m_strInstall + "setupinfo.ini", "setup", "ChannelId"), "48");
}

TEST_F(TrustFlowTest, RefusedListsRequestNothingAndChangeNothing) {
  struct Case {
    const char* pszName;
    std::function<Bytes(TrustFlowTest&)> fnList;
    std::string strBox;
  };
  const Case cases[] = {
      {"unsigned",
       [](TrustFlowTest& t) {
         Bytes b = t.List(11);
         std::fill(b.begin() + 36, b.begin() + 298, 0);
         return b;
       },
       "服务器发来的文件列表没有签名，无法确认其来源，安装已停止。"},
      {"other key",
       [](TrustFlowTest& t) {
         Bytes b = t.List(11);
         Key(2).SignListBody(b.data(), b.size(), 11, kNow + 100);
         return b;
       },
       "服务器发来的文件列表不是用受信任的密钥签名的，安装已停止。"},
      {"altered record",
       [](TrustFlowTest& t) {
         Bytes b = t.List(11);
         b[b.size() - 1000] ^= 1;
         return b;
       },
       "服务器发来的文件列表签名校验失败，文件列表可能已被篡改，安装已停止。"},
      {"expired", [](TrustFlowTest& t) { return t.List(11, kNow); },
       "服务器发来的文件列表签名已过期，请检查本机的日期和时间，或稍后再试。"},
      {"serial 9 after 10", [](TrustFlowTest& t) { return t.List(9); },
       "服务器提供的版本(9)比已安装的版本(10)旧，安装已停止。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    TearDown();
    FakeWindowReset();
    m_sent.clear();
    m_wire.clear();
    SetUp();
    EarlierInstallation();
    EXPECT_TRUE(Message(c.fnList(*this)));
    ExpectRefusedWith(c.strBox);
    EXPECT_EQ(FileRequests(), 0u);
    EXPECT_FALSE(DlgAccess::Socket(*m_pDlg));  // closed: nothing more arrives
  }
}

TEST_F(TrustFlowTest, FileThatDiffersFromItsDigestIsRefused) {
  EarlierInstallation();
  Message(List(11));
  ASSERT_EQ(FileRequests(), 2u);
  Message(FileReplyBody("new a"));
  Message(FileReplyBody("new B"));  // changed on the way
  ExpectRefusedWith("文件($ROOT$\\b.txt)校验失败，可能在传输中被篡改，安装已停止。");
  // Whatever still arrives is not used.
  Message(FileReplyBody("new b"));
  EXPECT_EQ(BoxTexts().size(), 1u);
  EXPECT_FALSE(m_wnd.Completed());
}

TEST_F(TrustFlowTest, ListedFileWithoutADigestIsRefusedBeforeAnyRequest) {
  EarlierInstallation();
  // Only the first record carries one.
  Bytes b = ListReplyBody({13}, {{13, 5356}}, {F(1, "a.txt", "new a"), F(2, "b.txt", std::nullopt)}, {});
  m_key.SignListBody(b.data(), b.size(), 11, kNow + 100);
  Message(b);
  ExpectRefusedWith("文件($ROOT$\\b.txt)在文件列表中没有校验值，安装已停止。");
  EXPECT_EQ(FileRequests(), 0u);
}

// Without trusted keys nothing changes: a list whose signature is broken
// and whose files carry no digest installs as any other.
TEST_F(FlowTest, WithoutTrustedKeysSignatureBytesAreIgnored) {
  Bytes b = ListReplyBody({13}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "a.txt", .transferSize = 1}}, {});
  Key(1).SignListBody(b.data(), b.size(), 1, 1);
  b[300] ^= 1;
  Message(b);
  Message(FileReplyBody("x"));
  for (const auto& t : BoxTexts()) EXPECT_EQ(t.find("安装已停止"), std::string::npos) << t;
  EXPECT_EQ(Read("a.txt"), "x");
  EXPECT_EQ(ReadIniValue(m_strInstall + "setupinfo.ini", "setup", "ReleaseSerial", "none"), "none");
}

}  // namespace
}  // namespace veltroy::flowtest
