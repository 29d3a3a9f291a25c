/*
 * Turns release-key certificates into bytes and back, and counts the root signatures that hold.
 * When one is made, SignWith signs SignedPart for each root and Encode puts the signatures after
 * those same bytes. When one is checked, FindCertificate locates the record, ParseCertificate
 * fills a Certificate, and CountRootSignatures rebuilds SignedPart from its fields. Both
 * directions depend on SignedPart giving identical bytes for identical fields. Comparing the count
 * with a threshold is left to the caller, as are expiry and products.
 */
#include "sign/certificate.h"

#include <algorithm>
#include <cstring>

#include "msg/wire.h"

namespace veltroy::sign {
namespace {

// The top byte is cast before its shift because p[3] promotes to int, and a value of 0x80 or more
// would reach the sign bit.
uint32_t GetU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The array starts zeroed, so unused product slots come out as the zeros ParseCertificate insists
// on. Product ids past the sixteenth are dropped here to stay inside the array; Encode refuses
// such a certificate outright.
std::array<uint8_t, kCertSignedEnd> Certificate::SignedPart() const {
  std::array<uint8_t, kCertSignedEnd> a{};
  std::memcpy(a.data(), kCertMarker, sizeof kCertMarker);
  std::memcpy(a.data() + kCertKeyOff, releaseKey.data(), releaseKey.size());
  PutU64(a.data() + kCertSerialOff, nSerial);
  PutU64(a.data() + kCertNotAfterOff, nNotAfter);
  PutU64(a.data() + kCertIssuedOff, nIssued);
  const size_t nProducts = std::min(productIds.size(), kCertMaxProducts);
  PutU32(a.data() + kCertProductCountOff, static_cast<uint32_t>(nProducts));
  for (size_t i = 0; i < nProducts; ++i) PutU32(a.data() + kCertProductsOff + 4 * i, productIds[i]);
  return a;
}

// Two signatures, for example, give 136 + 2 * 72 = 280 bytes; the padding up to a full record is
// not added.
std::vector<uint8_t> Certificate::Encode() const {
  if (productIds.empty() || productIds.size() > kCertMaxProducts || signatures.empty() ||
      signatures.size() > kCertMaxSignatures)
    return {};
  std::vector<uint8_t> v(kCertSigsOff + signatures.size() * kCertSigEntrySize, 0);
  const auto part = SignedPart();
  std::memcpy(v.data(), part.data(), part.size());
  PutU32(v.data() + kCertSigCountOff, static_cast<uint32_t>(signatures.size()));
  for (size_t i = 0; i < signatures.size(); ++i) {
    uint8_t* p = v.data() + kCertSigsOff + i * kCertSigEntrySize;
    std::memcpy(p, signatures[i].keyId.data(), kKeyIdSize);
    std::memcpy(p + kKeyIdSize, signatures[i].sig.data(), kSigSize);
  }
  return v;
}

// The signatures lie outside the signed part, so roots can sign in any order without disturbing
// each other. Changing any other field afterwards invalidates every signature already present.
void Certificate::SignWith(const CSigningKey& root) {
  const auto part = SignedPart();
  RootSignature s{root.Id(), root.SignMessage(part.data(), part.size())};
  for (RootSignature& existing : signatures)
    if (existing.keyId == s.keyId) {
      existing = s;
      return;
    }
  signatures.push_back(s);
}

bool Certificate::CoversProduct(uint32_t nProductId) const {
  return std::find(productIds.begin(), productIds.end(), nProductId) != productIds.end();
}

// cert is written only on kOk; on any other result it keeps what it held.
ECert ParseCertificate(const uint8_t* p, size_t n, Certificate& cert) {
  if (p == nullptr || n < sizeof kCertMarker || std::memcmp(p, kCertMarker, sizeof kCertMarker) != 0)
    return ECert::kAbsent;
  // Both counts lie below kCertSigsOff, so this check has to come before they are read.
  if (n < kCertSigsOff || n > kCertRecordSize) return ECert::kMalformed;
  const uint32_t nProducts = GetU32(p + kCertProductCountOff), nSigs = GetU32(p + kCertSigCountOff);
  if (nProducts == 0 || nProducts > kCertMaxProducts || nSigs == 0 || nSigs > kCertMaxSignatures)
    return ECert::kMalformed;
  // nSigs is at most 8 by now, so the end cannot overflow and is at most 136 + 8 * 72 = 712.
  const size_t nEnd = kCertSigsOff + nSigs * kCertSigEntrySize;
  if (n < nEnd) return ECert::kMalformed;
  // Unused product slots and everything after the signatures are zero, so a
  // certificate has exactly one encoding.
  for (size_t i = kCertProductsOff + 4 * nProducts; i < kCertSignedEnd; ++i)
    if (p[i] != 0) return ECert::kMalformed;
  for (size_t i = nEnd; i < n; ++i)
    if (p[i] != 0) return ECert::kMalformed;
  Certificate c;
  std::memcpy(c.releaseKey.data(), p + kCertKeyOff, kPublicKeySize);
  c.nSerial = GetU64(p + kCertSerialOff);
  c.nNotAfter = GetU64(p + kCertNotAfterOff);
  c.nIssued = GetU64(p + kCertIssuedOff);
  for (uint32_t i = 0; i < nProducts; ++i) {
    const uint32_t nId = GetU32(p + kCertProductsOff + 4 * i);
    // Zero marks an unused slot, so it cannot also be a counted product id.
    if (nId == 0) return ECert::kMalformed;
    c.productIds.push_back(nId);
  }
  for (uint32_t i = 0; i < nSigs; ++i) {
    const uint8_t* q = p + kCertSigsOff + i * kCertSigEntrySize;
    RootSignature s;
    std::memcpy(s.keyId.data(), q, kKeyIdSize);
    std::memcpy(s.sig.data(), q + kKeyIdSize, kSigSize);
    c.signatures.push_back(s);
  }
  cert = std::move(c);
  return ECert::kOk;
}

size_t CountRootSignatures(const Certificate& cert, std::span<const PublicKey> roots) {
  const auto part = cert.SignedPart();
  size_t nValid = 0;
  for (const PublicKey& root : roots) {
    const KeyId id = KeyIdOf(root);
    // A root listed twice in the build still counts once.
    bool bDuplicate = false;
    for (const PublicKey& earlier : roots) {
      // Compares addresses, not values, to stop at the root itself: only entries before it count
      // as earlier. With roots A, A, B the second A is skipped and the result is at most 2.
      if (&earlier == &root) break;
      bDuplicate = bDuplicate || earlier == root;
    }
    if (bDuplicate) continue;
    // The short key id only selects candidates and spares needless Ed25519 checks; the full root
    // key decides. A failed signature does not end the search, since another entry may carry the
    // same id.
    for (const RootSignature& s : cert.signatures)
      if (s.keyId == id && VerifyMessage(root, part.data(), part.size(), s.sig)) {
        ++nValid;
        break;
      }
  }
  return nValid;
}

ECert FindCertificate(const uint8_t* pBody, size_t nLength, Certificate& cert) {
  if (pBody == nullptr || nLength < wire::kListHeaderSize) return ECert::kAbsent;
  // The offset is 64 bits wide because the counts are 32-bit values from the body, and their
  // products with the record sizes could wrap in 32 bits.
  uint64_t nOff = wire::kListHeaderSize;
  const uint64_t sizes[4] = {wire::kGroupRecordSize, wire::kProductRecordSize, wire::kFileRecordSize,
                             wire::kDirRecordSize};
  for (int i = 0; i < 4; ++i) nOff += sizes[i] * GetU32(pBody + wire::kListCountsOff + 4 * i);
  const uint64_t nExtras = GetU32(pBody + wire::kListCountsOff + 16);
  ECert eFound = ECert::kAbsent;
  for (uint64_t i = 0; i < nExtras; ++i, nOff += wire::kExtraRecordSize) {
    if (nOff + wire::kExtraRecordSize > nLength) break;  // the list's own checks refuse it
    const uint8_t* p = pBody + nOff;
    if (std::memcmp(p, kCertMarker, sizeof kCertMarker) != 0) continue;
    // A second marker makes the whole list malformed, even if the first certificate parsed well.
    // cert may already be filled by then, so use it only on kOk.
    if (eFound != ECert::kAbsent) return ECert::kMalformed;
    eFound = ParseCertificate(p, wire::kExtraRecordSize, cert);
    if (eFound == ECert::kMalformed) return eFound;
  }
  return eFound;
}

}  // namespace veltroy::sign
