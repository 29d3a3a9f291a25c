// Release-key certificates: the encoding, its parser on damaged bytes, the
// counting of root signatures and the finding of the certificate in a list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "msg/wire.h"
#include "sign/certificate.h"

namespace veltroy::sign {
namespace {

// Derives a key pair from one number: the seed is nSeed, then 0x5a, then zeros. The same number
// gives the same key each time, so a test can sign with KeyOf(1) in one place and list
// KeyOf(1).Public() as a root in another.
CSigningKey KeyOf(uint8_t nSeed) {
  uint8_t seed[kSeedSize] = {nSeed, 0x5a};
  return *CSigningKey::FromSeed(std::span<const uint8_t, kSeedSize>(seed));
}

Certificate Sample(std::initializer_list<uint8_t> roots) {
  Certificate c;
  c.releaseKey = KeyOf(100).Public();
  c.nSerial = 7;
  c.nNotAfter = 5000;
  c.nIssued = 1000;
  c.productIds = {5356, 12};
  // Signing comes last because the signatures cover the fields set above; a field changed after
  // this loop would leave signatures that no longer count. Repeating a root, as in {1, 1}, leaves
  // one signature.
  for (uint8_t r : roots) c.SignWith(KeyOf(r));
  return c;
}

TEST(Certificate, EncodesAndParsesBackWithEveryField) {
  const Certificate c = Sample({1, 2});
  const std::vector<uint8_t> bytes = c.Encode();
  ASSERT_EQ(bytes.size(), kCertSigsOff + 2 * kCertSigEntrySize);
  // nPad is 0 in the first round; in the second it fills the encoding with zeros up to exactly
  // kCertRecordSize, the form it has inside a list record.
  EXPECT_EQ(std::memcmp(bytes.data(), "VLTCERT1", 8), 0);
  // The file's bytes, and the same padded to a whole extra record.
  for (size_t nPad : {size_t{0}, kCertRecordSize - bytes.size()}) {
    std::vector<uint8_t> b = bytes;
    b.resize(b.size() + nPad, 0);
    Certificate back;
    ASSERT_EQ(ParseCertificate(b.data(), b.size(), back), ECert::kOk);
    EXPECT_EQ(back.releaseKey, c.releaseKey);
    EXPECT_EQ(back.nSerial, 7u);
    EXPECT_EQ(back.nNotAfter, 5000u);
    EXPECT_EQ(back.nIssued, 1000u);
    EXPECT_EQ(back.productIds, c.productIds);
    ASSERT_EQ(back.signatures.size(), 2u);
    // Encoding again gives the unpadded bytes in both rounds, so the padding leaves no trace in
    // the parsed certificate.
    EXPECT_EQ(back.Encode(), bytes);
  }
}

TEST(Certificate, DamagedBytesAreAbsentOrMalformedNeverRead) {
  // The offsets in the cases below rely on this sample: two products, so kCertProductsOff + 4 is
  // the second id (12) and + 8 the first unused slot, and one signature, so a count of 2 asks for
  // more bytes than there are.
  const std::vector<uint8_t> good = Sample({1}).Encode();
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  const struct {
    const char* pszName;
    Edit edit;
    // kAbsent is expected only where the marker itself is broken; once the eight marker bytes
    // match, other damage gives kMalformed, even when nothing follows them.
    ECert eExpected;
  } cases[] = {
      {"no marker", [](auto& b) { b[7] = '2'; }, ECert::kAbsent},
      {"only the marker", [](auto& b) { b.resize(8); }, ECert::kMalformed},
      {"cut in the signature", [](auto& b) { b.pop_back(); }, ECert::kMalformed},
      {"longer than a record", [](auto& b) { b.resize(kCertRecordSize + 1, 0); }, ECert::kMalformed},
      {"no product", [](auto& b) { b[kCertProductCountOff] = 0; }, ECert::kMalformed},
      {"17 products", [](auto& b) { b[kCertProductCountOff] = 17; }, ECert::kMalformed},
      {"product id 0", [](auto& b) { std::memset(&b[kCertProductsOff + 4], 0, 4); }, ECert::kMalformed},
      {"an unused product slot not zero", [](auto& b) { b[kCertProductsOff + 8] = 1; }, ECert::kMalformed},
      {"no signature", [](auto& b) { b[kCertSigCountOff] = 0; }, ECert::kMalformed},
      {"9 signatures", [](auto& b) { b[kCertSigCountOff] = 9; }, ECert::kMalformed},
      {"more signatures than bytes", [](auto& b) { b[kCertSigCountOff] = 2; }, ECert::kMalformed},
      {"a byte after the signatures", [](auto& b) { b.push_back(1); }, ECert::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<uint8_t> b = good;
    c.edit(b);
    // An exact-size copy, so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
    std::memcpy(exact.get(), b.data(), b.size());
    Certificate out;
    EXPECT_EQ(ParseCertificate(exact.get(), b.size(), out), c.eExpected);
  }
}

TEST(Certificate, RootsCountOnceAndOnlyWithAValidSignatureOverTheFields) {
  const PublicKey roots[] = {KeyOf(1).Public(), KeyOf(2).Public(), KeyOf(3).Public()};
  EXPECT_EQ(CountRootSignatures(Sample({1, 3}), roots), 2u);
  EXPECT_EQ(CountRootSignatures(Sample({1, 1}), roots), 1u);  // the same root again replaces its signature
  EXPECT_EQ(CountRootSignatures(Sample({8, 9}), roots), 0u);  // roots of another maker
  const PublicKey twice[] = {roots[0], roots[0]};
  EXPECT_EQ(CountRootSignatures(Sample({1}), twice), 1u);  // a root listed twice in a build
  // Any field changed after signing voids every signature.
  const struct {
    std::function<void(Certificate&)> edit;
    // How many of the two signatures, by roots 1 and 2, still count after the edit. A changed
    // field voids both, while damage to one signature entry leaves the other valid.
    size_t nLeft;
  } edits[] = {
      {[](Certificate& c) { c.releaseKey[0] ^= 1; }, 0},
      {[](Certificate& c) { ++c.nSerial; }, 0},
      {[](Certificate& c) { ++c.nNotAfter; }, 0},
      {[](Certificate& c) { c.productIds.push_back(9); }, 0},
      {[](Certificate& c) { c.signatures[0].sig[5] ^= 1; }, 1},
      {[](Certificate& c) { c.signatures[1].keyId = c.signatures[0].keyId; }, 1},
  };
  for (const auto& e : edits) {
    Certificate c = Sample({1, 2});
    e.edit(c);
    EXPECT_EQ(CountRootSignatures(c, roots), e.nLeft);
  }
}

// A list body with the given extra records (other records none).
std::vector<uint8_t> ListWithExtras(const std::vector<std::vector<uint8_t>>& extras) {
  // Counts left at zero mean no other records, so the extras start right after the header.
  std::vector<uint8_t> body(wire::kListHeaderSize, 0);
  body[0] = 1;
  // Only one byte of the count is written, so this helper can describe at most 255 extras.
  body[wire::kListCountsOff + 16] = static_cast<uint8_t>(extras.size());
  for (const auto& e : extras) {
    std::vector<uint8_t> rec(wire::kExtraRecordSize, 0);
    // A shorter extra keeps its zero padding, which the parser accepts after a certificate; a
    // longer one is cut to the record size.
    std::memcpy(rec.data(), e.data(), std::min(e.size(), rec.size()));
    body.insert(body.end(), rec.begin(), rec.end());
  }
  return body;
}

TEST(Certificate, ListCarriesAtMostOne) {
  const std::vector<uint8_t> cert = Sample({1}).Encode(), other(16, 0x41);
  Certificate out;
  const std::vector<uint8_t> none = ListWithExtras({other});
  EXPECT_EQ(FindCertificate(none.data(), none.size(), out), ECert::kAbsent);
  // The certificate comes second, so the search must pass over a record without the marker instead
  // of stopping at it.
  const std::vector<uint8_t> one = ListWithExtras({other, cert});
  ASSERT_EQ(FindCertificate(one.data(), one.size(), out), ECert::kOk);
  EXPECT_EQ(out.nSerial, 7u);
  // Even two identical certificates are refused; the search doesn't settle for the first.
  const std::vector<uint8_t> two = ListWithExtras({cert, cert});
  EXPECT_EQ(FindCertificate(two.data(), two.size(), out), ECert::kMalformed);
  // A count that promises more records than the body holds reads nothing past it.
  std::vector<uint8_t> cut = one;
  // The count now says 5 while the body holds two records. Both are still examined, so the
  // certificate in the second is found and the result stays kOk.
  cut[wire::kListCountsOff + 16] = 5;
  EXPECT_EQ(FindCertificate(cut.data(), cut.size(), out), ECert::kOk);
}

}  // namespace
}  // namespace veltroy::sign
