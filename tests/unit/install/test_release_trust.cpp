/*
 * Signs small file lists with keys made from fixed seeds and checks which of them CReleaseTrust
 * and CReception take. CheckList compares a list with a basis of installed serial, clock and
 * certificate serial; std::nullopt means accepted, a string is the refusal's text.
 * RecordInstalledSerial then writes what the accepted list left in the object to setupinfo.ini,
 * and InstalledSerial or BasisOf reads it back for the next run, so a check has to come before a
 * record. A refusal stays with its object, which is why the tests take a fresh one for a fresh
 * start.
 */
#include <gtest/gtest.h>

#include "install/ini_file.h"
#include "install/reception.h"
#include "install/release_trust.h"
#include "sandbox.h"
#include "sign/certificate.h"
#include "support/reply_bodies.h"

namespace veltroy {
namespace {

sign::CSigningKey Key() {
  uint8_t seed[sign::kSeedSize] = {7};
  return *sign::CSigningKey::FromSeed(std::span<const uint8_t, sign::kSeedSize>(seed));
}

// The body holds nothing behind its 298 bytes. The signature goes into the body itself, so signing
// has to be the last change made to it.
std::vector<uint8_t> SignedHeader(const sign::CSigningKey& key, uint64_t nSerial) {
  std::vector<uint8_t> body(298, 0);
  body[0] = 1;
  key.SignListBody(body.data(), body.size(), nSerial, 2000);
  return body;
}

TEST(ReleaseTrust, InstalledSerialIsKeptBesideTheInstallation) {
  test::CSandbox box;
  EXPECT_EQ(CReleaseTrust::InstalledSerial(box.Dir()), 0u);  // nothing installed yet
  WriteIniValue(box.Dir() + "setupinfo.ini", "setup", "ChannelId", "48");
  // A serial that is no number reads as 0, like a missing file, and so does not stand in the way
  // of the next install.
  WriteIniValue(box.Dir() + "setupinfo.ini", "setup", "ReleaseSerial", "junk");
  EXPECT_EQ(CReleaseTrust::InstalledSerial(box.Dir()), 0u);

  const sign::CSigningKey key = Key();
  CReleaseTrust trust(sign::ToHex(key.Public()));
  ASSERT_TRUE(trust.Enabled());
  // This is 2^64 - 1, the largest serial there is. It has to survive being written as text and
  // read back, which a signed or narrower conversion would spoil.
  const auto body = SignedHeader(key, 18446744073709551615ull);
  EXPECT_EQ(trust.CheckList(body.data(), body.size(), 1000, CReleaseTrust::InstalledSerial(box.Dir())), std::nullopt);
  // No serial is passed: the one written is that of the list just accepted by CheckList.
  ASSERT_TRUE(trust.RecordInstalledSerial(box.Dir()));
  EXPECT_EQ(CReleaseTrust::InstalledSerial(box.Dir()), 18446744073709551615ull);
  // Writing the serial must leave the other keys of the section as they were.
  EXPECT_EQ(ReadIniValue(box.Dir() + "setupinfo.ini", "setup", "ChannelId"), "48");

  // The next run of an older release is refused against it.
  CReleaseTrust next(sign::ToHex(key.Public()));
  const auto older = SignedHeader(key, 5);
  auto refusal = next.CheckList(older.data(), older.size(), 1000, CReleaseTrust::InstalledSerial(box.Dir()));
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("(5)"), std::string::npos) << *refusal;
  EXPECT_TRUE(next.Refused());
}

TEST(ReleaseTrust, WithoutKeysNothingIsCheckedAndABadKeyRefusesEverything) {
  test::CSandbox box;
  const std::vector<uint8_t> unsigned_(298, 0);
  FileRecord noDigest;
  CReleaseTrust off("");
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.CheckList(unsigned_.data(), unsigned_.size(), 0, 0), std::nullopt);
  // Without keys a record that carries no digest is no reason to refuse.
  EXPECT_EQ(off.CheckDigestsPresent({noDigest}, 0), std::nullopt);
  EXPECT_EQ(off.CheckContent(noDigest, nullptr, 0), std::nullopt);
  // Recording reports success although nothing is written, so a caller need not treat the setup
  // without keys as a failure.
  EXPECT_TRUE(off.RecordInstalledSerial(box.Dir()));
  EXPECT_FALSE(std::filesystem::exists(box.Path("setupinfo.ini")));

  const sign::CSigningKey key = Key();
  // Two more hex digits make the key one byte too long. The list below is signed with the right
  // key, so only the setting can cause the refusal. A malformed setting must not act like an empty
  // one, which turns the checks off.
  CReleaseTrust bad("12" + sign::ToHex(key.Public()));
  const auto body = SignedHeader(key, 1);
  auto refusal = bad.CheckList(body.data(), body.size(), 0, 0);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("签名公钥设置不正确"), std::string::npos);
}

TEST(ReleaseTrust, ContentMustMatchItsDigest) {
  const sign::CSigningKey key = Key();
  CReleaseTrust trust(sign::ToHex(key.Public()));
  FileRecord r;
  r.dir = "$ROOT$\\";
  // The record keeps the name in GBK while the message expected below is UTF-8, so the refusal has
  // to convert it.
  r.name = "\xb2\xe2\xca\xd4.txt";  // GBK 测试
  r.bHasSha256 = true;
  const std::string content = "content";
  r.sha256 = sign::Sha256(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  EXPECT_EQ(trust.CheckContent(r, reinterpret_cast<const uint8_t*>(content.data()), content.size()), std::nullopt);
  EXPECT_FALSE(trust.Refused());
  // One byte less, "conten", against the digest of "content".
  auto refusal = trust.CheckContent(r, reinterpret_cast<const uint8_t*>(content.data()), content.size() - 1);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "文件($ROOT$\\测试.txt)校验失败，可能在传输中被篡改，安装已停止。");
  EXPECT_TRUE(trust.Refused());
}

// In the reception the checks become its refusal effect, and a refusal is
// final: nothing is due after it and whatever still arrives is ignored.
TEST(ReceptionTrust, RefusalIsAnEffectAndFinal) {
  using namespace test::replies;
  using Kind = ReceptionEffect::Kind;
  const sign::CSigningKey key = Key();
  int nAsked = 0;
  auto reception = [&] {
    // The basis comes from a callback, so that the test can count how often it is asked for. The
    // counter is shared by the receptions made here and is therefore checked before the second one
    // exists.
    return CReception(ReceptionSettings{13, false, 10000, sign::ToHex(key.Public()), [&nAsked] {
                                          ++nAsked;
                                          return ReleaseBasis{10, 1000, 0};
                                        }});
  };
  auto list = [&](uint64_t nSerial) {
    Bytes b = ListReplyBody({13}, {{13, 5356}},
                            {FileSpec{.name = "a", .transferSize = 1, .digestOf = "aaa"},
                             FileSpec{.id1 = 2, .name = "b", .transferSize = 1, .digestOf = "bbb"}},
                            {{13, "$ROOT$\\"}});
    // Signed once the files and directories are in the body, because the signature covers its
    // whole length.
    key.SignListBody(b.data(), b.size(), nSerial, 2000);
    return b;
  };
  auto reply = [](CReception& rx, const Bytes& b, uint32_t nMsgId) {
    return rx.OnReply(b.data(), b.size(), nullptr, nMsgId, 0);
  };

  CReception older = reception();
  ReceptionEffect e = reply(older, list(9), 1);
  EXPECT_EQ(e.kind, Kind::kRefuse);
  EXPECT_EQ(e.strBox, "服务器提供的版本(9)比已安装的版本(10)旧，安装已停止。");
  EXPECT_EQ(nAsked, 1);
  EXPECT_EQ(older.NextDue(), nullptr);
  EXPECT_EQ(reply(older, FileReplyBody("aaa"), 2).kind, Kind::kNone);
  // A frame of a further reply is ignored just like a complete one.
  EXPECT_EQ(older.OnFrame(2, 1, 0, 0).kind, Kind::kNone);
  EXPECT_EQ(older.FilesReceived(), 0u);

  CReception rx = reception();
  // Serial 10 equals the installed one and passes: only a lower serial is refused, so the same
  // release can be installed again.
  ASSERT_EQ(reply(rx, list(10), 1).kind, Kind::kAdvance);
  // The list was message 1, so the two files get ids 2 and 3. The replies below must use these ids
  // to reach their files.
  for (uint32_t nId = 2; rx.NextDue(); ++nId) rx.MarkRequested(nId, 0);
  EXPECT_EQ(rx.NextRequest(), 2u);
  EXPECT_EQ(reply(rx, FileReplyBody("aaa"), 2).kind, Kind::kAdvance);
  // Same length as "bbb", so only the digest can tell them apart.
  e = reply(rx, FileReplyBody("bbX"), 3);  // changed on the way
  EXPECT_EQ(e.kind, Kind::kRefuse);
  EXPECT_EQ(e.strBox, "文件($ROOT$\\b)校验失败，可能在传输中被篡改，安装已停止。");
  // Even the right content under the same id no longer counts after the refusal.
  EXPECT_EQ(reply(rx, FileReplyBody("bbb"), 3).kind, Kind::kNone);
  // The first file stays counted, while the refused one leaves no content behind.
  EXPECT_EQ(rx.FilesReceived(), 1u);
  EXPECT_FALSE(rx.Complete());
  EXPECT_TRUE(rx.Files()[1].content.empty());
}

// The first byte sets the keys apart from each other, and the second keeps them apart from the one
// Key() makes.
sign::CSigningKey KeyOf(uint8_t nSeed) {
  uint8_t seed[sign::kSeedSize] = {nSeed, 0x33};
  return *sign::CSigningKey::FromSeed(std::span<const uint8_t, sign::kSeedSize>(seed));
}

// A list with one extra record holding cert (none when empty), signed by
// signer with release serial 10.
std::vector<uint8_t> CertifiedList(const sign::CSigningKey& signer, const std::vector<uint8_t>& cert) {
  std::vector<uint8_t> body(298, 0);
  body[0] = 1;
  if (!cert.empty()) {
    body[32] = 1;  // one ExtraRecord
    // The certificate is copied to the start of a 790-byte record and must fit in it; what it does
    // not fill stays zero.
    body.resize(298 + 790, 0);
    std::memcpy(body.data() + 298, cert.data(), cert.size());
  }
  signer.SignListBody(body.data(), body.size(), 10, 2000);
  return body;
}

// The installer's side of root keys, case by case; the e2e test runs the
// same against a real server. Here: what a real pack cannot carry (a
// certificate of another key than the list's signer) and the settings.
TEST(ReleaseTrust, ReleaseKeysCertifiedByRoots) {
  const sign::CSigningKey r1 = KeyOf(1), r2 = KeyOf(2), r3 = KeyOf(3), rel = KeyOf(10), other = KeyOf(11);
  const std::string strRoots =
      sign::ToHex(r1.Public()) + "," + sign::ToHex(r2.Public()) + "," + sign::ToHex(r3.Public());
  auto cert = [&](const sign::CSigningKey& key, std::vector<const sign::CSigningKey*> roots, uint64_t nSerial,
                  uint64_t nNotAfter = 1500, uint32_t nProduct = 5356) {
    sign::Certificate c;
    c.releaseKey = key.Public();
    c.nSerial = nSerial;
    c.nNotAfter = nNotAfter;
    c.productIds = {nProduct};
    // Each root adds its own signature, so the fields have to be complete before the first one
    // signs.
    for (const auto* r : roots) c.SignWith(*r);
    return c.Encode();
  };
  const ReleaseBasis basis{10, 1000, 4};  // installed serial 10, certificate 4 seen
  // The settings are public keys, root keys, threshold and product ids. Certificate serial 4
  // equals the one seen and passes, 5 passes too, 3 is refused. An end of 1000 at clock 1000 is
  // already expired. With products 5356 and 77 set, a certificate for 5356 alone fails on 77.
  // Thresholds 4 and 0 do not fit three roots and are refused as bad settings, however many roots
  // signed.
  const struct {
    const char* pszName;
    TrustSettings settings;
    std::vector<uint8_t> list;
    const char* pszBox;  // nullptr: accepted
  } cases[] = {
      {"2 of 3", {"", strRoots, 2, {5356}}, CertifiedList(rel, cert(rel, {&r3, &r1}, 4)), nullptr},
      {"a newer certificate", {"", strRoots, 2, {5356}}, CertifiedList(rel, cert(rel, {&r2, &r3}, 5)), nullptr},
      {"a key of trust.public-key needs none",
       {sign::ToHex(other.Public()), strRoots, 2, {}},
       CertifiedList(other, {}),
       nullptr},
      {"the certificate of another key",
       {"", strRoots, 2, {5356}},
       CertifiedList(other, cert(rel, {&r1, &r2}, 4)),
       "服务器发来的发布密钥证书不是为签名文件列表的密钥签发的，安装已停止。"},
      {"certificate ends at the clock",
       {"", strRoots, 2, {5356}},
       CertifiedList(rel, cert(rel, {&r1, &r2}, 4, 1000)),
       "服务器发来的发布密钥证书已过期，请检查本机的日期和时间，或稍后再试。"},
      {"an older certificate",
       {"", strRoots, 1, {5356}},
       CertifiedList(rel, cert(rel, {&r1}, 3)),
       "服务器发来的发布密钥证书(序号3)比已见过的证书(序号4)旧，这个发布密钥已停用，安装已停止。"},
      {"one product of two not named",
       {"", strRoots, 1, {5356, 77}},
       CertifiedList(rel, cert(rel, {&r1}, 4)),
       "服务器发来的发布密钥证书不是为本产品(77)签发的，安装已停止。"},
      {"threshold above the roots",
       {"", strRoots, 4, {}},
       CertifiedList(rel, cert(rel, {&r1, &r2, &r3}, 4)),
       "安装程序的签名公钥设置不正确，无法检查文件列表的签名，安装已停止。"},
      {"threshold 0",
       {"", strRoots, 0, {}},
       CertifiedList(rel, cert(rel, {&r1}, 4)),
       "安装程序的签名公钥设置不正确，无法检查文件列表的签名，安装已停止。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Made anew for each case, so that no refusal carries over to the next.
    CReleaseTrust trust(c.settings);
    const auto refusal = trust.CheckList(c.list.data(), c.list.size(), basis);
    if (c.pszBox) {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(*refusal, c.pszBox);
    } else {
      // The message is evaluated only when the comparison fails, and then refusal holds a text, so
      // the dereference is valid.
      EXPECT_EQ(refusal, std::nullopt) << *refusal;
    }
  }

  // The accepted certificate's serial is kept beside the release's.
  test::CSandbox box;
  CReleaseTrust trust(TrustSettings{"", strRoots, 2, {5356}});
  const auto list = CertifiedList(rel, cert(rel, {&r1, &r2}, 6));
  // The sandbox has no setupinfo.ini yet, so both serials start from nothing.
  ASSERT_EQ(trust.CheckList(list.data(), list.size(), CReleaseTrust::BasisOf(box.Dir(), 1000)), std::nullopt);
  ASSERT_TRUE(trust.RecordInstalledSerial(box.Dir()));
  const ReleaseBasis kept = CReleaseTrust::BasisOf(box.Dir(), 1234);
  EXPECT_EQ(kept.nInstalledSerial, 10u);
  EXPECT_EQ(kept.nCertSerial, 6u);
  // The clock is handed through from the argument, unlike the serials, which come from the file.
  EXPECT_EQ(kept.nUnixNow, 1234u);
}

}  // namespace
}  // namespace veltroy
