/*
 * Pins down the signing of list bodies byte for byte, and the verdicts that checking them gives.
 * Hex text goes through Bytes and KeyOfSeed to become keys, and the seeds of the Ed25519 vectors
 * serve again as the two list-signing keys. OneFileList builds an unsigned body, SignListBody
 * writes the block into it in place, and ParseSignatureBlock and VerifyListBody read it back.
 * Offsets into the block are plain numbers, so moving a field in the library fails here even if
 * signing and checking still agree with each other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/wire.h"
#include "sign/release_sig.h"

namespace veltroy::sign {
namespace {

// Two digits give one byte, so the vector gets its size before ParseHex fills it; an empty string
// gives an empty vector and must still parse. The check is EXPECT because ASSERT cannot be used in
// a function that returns a value.
std::vector<uint8_t> Bytes(const std::string& strHex) {
  std::vector<uint8_t> v(strHex.size() / 2);
  EXPECT_TRUE(ParseHex(strHex, v)) << strHex;
  return v;
}

// The hex must hold at least kSeedSize bytes, since the span takes that many from the vector
// without looking at its size.
CSigningKey KeyOfSeed(const std::string& strSeedHex) {
  const auto seed = Bytes(strSeedHex);
  auto key = CSigningKey::FromSeed(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize));
  EXPECT_TRUE(key);
  return std::move(*key);
}

// RFC 8032, section 7.1: TEST 1, 2 and 3.
struct Rfc8032Case {
  const char* pszSeed;
  const char* pszPublic;
  const char* pszMessage;
  const char* pszSignature;
};
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
     "eb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerifyThroughTheLibrary) {
  for (const auto& c : kRfc8032) {
    CSigningKey key = KeyOfSeed(c.pszSeed);
    EXPECT_EQ(ToHex(key.Public()), c.pszPublic);
    // The first vector has an empty message, so data() may be null here with size 0; signing and
    // verifying must both accept that.
    const auto msg = Bytes(c.pszMessage);
    const Signature sig = key.SignMessage(msg.data(), msg.size());
    EXPECT_EQ(ToHex(sig), c.pszSignature);
    EXPECT_TRUE(VerifyMessage(key.Public(), msg.data(), msg.size(), sig));
    // Byte 10 lies in the first half of the signature; one changed bit there must be enough to
    // refuse it.
    Signature bad = sig;
    bad[10] ^= 1;
    EXPECT_FALSE(VerifyMessage(key.Public(), msg.data(), msg.size(), bad));
  }
}

TEST(Sha256, KnownDigest) {
  const std::string abc = "abc";
  EXPECT_EQ(ToHex(Sha256(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A list reply with one file record (product 5356, ids 1/2, $ROOT$\a.txt).
std::vector<uint8_t> OneFileList() {
  // What is not set below stays zero, including the place of the signature block, so the body
  // counts as unsigned.
  std::vector<uint8_t> body(wire::kListHeaderSize + wire::kFileRecordSize, 0);
  wire::PutU32(body.data(), wire::kReplyList);
  wire::PutU32(body.data() + wire::kListCountsOff + 8, 1);
  uint8_t* r = body.data() + wire::kListHeaderSize;
  wire::PutU32(r + wire::kFrProductIdOff, 5356);
  wire::PutU32(r + wire::kFrFileId1Off, 1);
  wire::PutU32(r + wire::kFrFileId2Off, 2);
  // Exactly 7 and 5 characters are copied, without a terminator; the zero fill behind them ends
  // each string.
  std::memcpy(r + wire::kFrDirOff, "$ROOT$\\", 7);
  std::memcpy(r + wire::kFrNameOff, "a.txt", 5);
  return body;
}

const char* kSeed1 = kRfc8032[0].pszSeed;
const char* kSeed2 = kRfc8032[1].pszSeed;

TEST(ListSignature, LayoutWithAKnownKey) {
  CSigningKey key = KeyOfSeed(kSeed1);
  std::vector<uint8_t> body = OneFileList();
  const std::vector<uint8_t> plain = body;
  ASSERT_TRUE(key.SignListBody(body.data(), body.size(), 10, 1800000000));

  // The block takes bytes 36 to 297: marker at 36, serial at 44, expiry at 52, key id at 60,
  // signature at 68 and 166 reserved zero bytes from 132. Numbers are little-endian: 1800000000 is
  // 0x6b49d200 and reads 00 d2 49 6b. The marker needs memcmp because its eighth byte is a NUL.
  EXPECT_EQ(std::memcmp(body.data() + 36, "VLTSIG1\0", 8), 0);
  EXPECT_EQ(ToHex(std::span(body.data() + 44, 8)), "0a00000000000000");
  EXPECT_EQ(ToHex(std::span(body.data() + 52, 8)), "00d2496b00000000");
  EXPECT_EQ(ToHex(std::span(body.data() + 60, 8)), "21fe31dfa154a261");  // SHA-256 of the public key, 8 bytes
  EXPECT_EQ(ToHex(key.Id()), "21fe31dfa154a261");
  // Signature over the body with these 64 bytes zeroed; computed once by an
  // independent Ed25519 implementation.
  EXPECT_EQ(
      ToHex(std::span(body.data() + 68, 64)),
      "78c572792cfad76f9eb665d470b542e98f330859844900db77bd50d23cd3efd883c657537bd79b2fa7da1f9191a5a4484d6a023c6cb"
      "9b60c3aaaebb211332f05");
  for (size_t i = 132; i < 298; ++i) ASSERT_EQ(body[i], 0) << i;
  // Nothing outside the block changes.
  EXPECT_TRUE(std::equal(body.begin(), body.begin() + 36, plain.begin()));
  EXPECT_TRUE(std::equal(body.begin() + 298, body.end(), plain.begin() + 298));

  SignatureBlock block;
  ASSERT_EQ(ParseSignatureBlock(body.data(), body.size(), block), EBlock::kOk);
  EXPECT_EQ(block.nSerial, 10u);
  EXPECT_EQ(block.nExpiry, 1800000000u);
  EXPECT_EQ(block.keyId, key.Id());
}

TEST(ListSignature, BlockParserBounds) {
  SignatureBlock block;
  std::vector<uint8_t> body = OneFileList();
  EXPECT_EQ(ParseSignatureBlock(body.data(), body.size(), block), EBlock::kAbsent);
  EXPECT_EQ(ParseSignatureBlock(nullptr, 0, block), EBlock::kAbsent);
  CSigningKey key = KeyOfSeed(kSeed1);
  ASSERT_TRUE(key.SignListBody(body.data(), body.size(), 1, 2));
  // The block ends at 298, so a body one byte shorter counts as having none rather than a
  // malformed one, and signing it is refused.
  EXPECT_EQ(ParseSignatureBlock(body.data(), 297, block), EBlock::kAbsent);  // too short to hold it
  EXPECT_FALSE(key.SignListBody(body.data(), 297, 1, 2));
  // This is the last reserved byte. Once the marker is there, a nonzero value in the reserved part
  // makes the block malformed.
  body[297] = 1;
  EXPECT_EQ(ParseSignatureBlock(body.data(), body.size(), block), EBlock::kMalformed);
}

TEST(ListSignature, Verdicts) {
  CSigningKey key1 = KeyOfSeed(kSeed1), key2 = KeyOfSeed(kSeed2);
  std::vector<uint8_t> signedBody = OneFileList();
  ASSERT_TRUE(key1.SignListBody(signedBody.data(), signedBody.size(), 10, 1000));
  const std::vector<PublicKey> trusted = {key2.Public(), key1.Public()};  // rotation: either key

  struct Case {
    const char* pszName;
    std::function<void(std::vector<uint8_t>&)> fnChange;
    std::vector<PublicKey> keys;
    uint64_t nNow, nInstalled;
    EVerdict eExpected;
  };
  auto flip = [](size_t nOff) { return [nOff](std::vector<uint8_t>& b) { b[nOff] ^= 0x01; }; };
  auto none = [](std::vector<uint8_t>&) {};
  // The cases fix the order of the checks: marker, key, signature, and only then expiry and
  // serial. Flipping byte 53 turns the expiry 1000 (0x03e8) into 744 (0x02e8), already past at
  // 999, yet the verdict is kAltered because the signature is judged first. The expiry second
  // itself is too late: 999 passes, 1000 does not. An equal serial passes, so a list can be
  // installed again, but 10 after 11 is a rollback.
  const Case cases[] = {
      {"signed, second trusted key", none, trusted, 999, 0, EVerdict::kOk},
      {"same serial again", none, trusted, 999, 10, EVerdict::kOk},
      {"unsigned", [](std::vector<uint8_t>& b) { b = OneFileList(); }, trusted, 999, 0, EVerdict::kUnsigned},
      {"marker changed", flip(36), trusted, 999, 0, EVerdict::kUnsigned},
      {"other key", none, {key2.Public()}, 999, 0, EVerdict::kOtherKey},
      {"key id changed", flip(60), trusted, 999, 0, EVerdict::kOtherKey},
      {"record byte changed", flip(298 + wire::kFrNameOff), trusted, 999, 0, EVerdict::kAltered},
      {"count changed", flip(16), trusted, 999, 0, EVerdict::kAltered},
      {"serial changed", flip(44), trusted, 999, 0, EVerdict::kAltered},
      {"expiry changed", flip(53), trusted, 999, 0, EVerdict::kAltered},
      {"signature changed", flip(100), trusted, 999, 0, EVerdict::kAltered},
      {"reserved byte set", flip(200), trusted, 999, 0, EVerdict::kAltered},
      {"byte appended", [](std::vector<uint8_t>& b) { b.push_back(0); }, trusted, 999, 0, EVerdict::kAltered},
      {"expired at the second", none, trusted, 1000, 0, EVerdict::kExpired},
      {"expired later", none, trusted, 5000, 0, EVerdict::kExpired},
      {"serial 10 after 11", none, trusted, 999, 11, EVerdict::kRolledBack},
      {"altered beats expired", flip(400), trusted, 5000, 11, EVerdict::kAltered},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy, so no change carries over to the next one.
    std::vector<uint8_t> body = signedBody;
    c.fnChange(body);
    const Verdict v = VerifyListBody(body.data(), body.size(), c.keys, c.nNow, c.nInstalled);
    EXPECT_EQ(v.eResult, c.eExpected) << c.pszName;
  }
  const Verdict ok = VerifyListBody(signedBody.data(), signedBody.size(), trusted, 0, 0);
  EXPECT_EQ(ok.nSerial, 10u);
  EXPECT_EQ(ok.nExpiry, 1000u);
}

TEST(PublicKeys, ParsesOneOrAListAndRefusesTheRest) {
  const std::string a(kRfc8032[0].pszPublic), b(kRfc8032[1].pszPublic);
  std::vector<PublicKey> keys;
  std::string strError;
  ASSERT_TRUE(ParsePublicKeys(a, keys, strError));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(ToHex(keys[0]), a);
  // The parser replaces what keys held: one key was left from the call before, and two are
  // expected now, not three. Spaces around the comma are accepted.
  ASSERT_TRUE(ParsePublicKeys(a + " , " + b, keys, strError));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(ToHex(keys[1]), b);
  // In order: empty text, 63 digits, 65 digits, the right length with a character that is not hex,
  // and an empty entry after and before a comma.
  for (const std::string& bad : {std::string(), a.substr(1), a + "0", "g" + a.substr(1), a + ",", "," + a}) {
    EXPECT_FALSE(ParsePublicKeys(bad, keys, strError)) << bad;
    EXPECT_NE(strError.find("64 hex digits"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltroy::sign
