// Release-key certificates: a product maker's root keys (kept offline)
// vouch for the release key that signs the file lists, for a time and for
// named products. An installer built with root keys (trust.root-keys) takes
// a list only from a release key that k of its n roots certified. No I/O.
//
// A certificate travels as one ExtraRecord of the list reply (790 bytes the
// installer does not otherwise interpret), and the certificate file that
// `veltroy-server certify` writes holds the same bytes up to the end of the
// last signature. Layout (little-endian):
//    0   8 bytes  "VLTCERT1"
//    8   32       release public key
//   40   u64      certificate serial (a newer certificate has a higher one)
//   48   u64      not after: Unix seconds; the key is refused from then on
//   56   u64      issued at: Unix seconds (informative)
//   64   u32      P, number of product ids (1..16)
//   68   16 x u32 product ids, the unused ones zero
//  132   u32      S, number of root signatures (1..8)
//  136   S x 72   root key id (8 bytes: SHA-256 of the root's public key)
//                 and the Ed25519 signature of bytes 0..131
//  then  zero up to the end of the record
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sign/release_sig.h"

namespace veltroy::sign {

inline constexpr char kCertMarker[8] = {'V', 'L', 'T', 'C', 'E', 'R', 'T', '1'};
constexpr size_t kCertKeyOff = 8, kCertSerialOff = 40, kCertNotAfterOff = 48, kCertIssuedOff = 56,
                 kCertProductCountOff = 64, kCertProductsOff = 68, kCertSignedEnd = 132, kCertSigCountOff = 132,
                 kCertSigsOff = 136;
constexpr size_t kCertMaxProducts = 16, kCertMaxSignatures = 8, kCertSigEntrySize = kKeyIdSize + kSigSize;
constexpr size_t kCertRecordSize = 790;  // an ExtraRecord
static_assert(kCertSigsOff + kCertMaxSignatures * kCertSigEntrySize <= kCertRecordSize);

struct RootSignature {
  KeyId keyId{};
  Signature sig{};
};

struct Certificate {
  PublicKey releaseKey{};
  uint64_t nSerial = 0;
  uint64_t nNotAfter = 0;
  uint64_t nIssued = 0;
  std::vector<uint32_t> productIds;
  std::vector<RootSignature> signatures;

  // Bytes 0..131: what every root signs.
  std::array<uint8_t, kCertSignedEnd> SignedPart() const;
  // The encoding up to the end of the last signature (what the file holds);
  // an empty vector when a count is out of range.
  std::vector<uint8_t> Encode() const;
  // Adds root's signature (a root already present signs again in place).
  void SignWith(const CSigningKey& root);
  bool CoversProduct(uint32_t nProductId) const;
};

enum class ECert {
  kAbsent,     // no marker at the start
  kMalformed,  // marker present, but a count, a product id or the padding is wrong
  kOk,
};
// Parses n bytes (a certificate file or a whole ExtraRecord). Never reads
// past n.
ECert ParseCertificate(const uint8_t* p, size_t n, Certificate& cert);

// The trusted roots whose valid signatures the certificate carries, each
// root counted once however often it signed.
size_t CountRootSignatures(const Certificate& cert, std::span<const PublicKey> roots);

// The certificate among a list body's ExtraRecords: kAbsent when none
// carries the marker, kMalformed when one is malformed or there are two.
// pBody must be a list body of consistent counts (ParseListCounts).
ECert FindCertificate(const uint8_t* pBody, size_t nLength, Certificate& cert);

}  // namespace veltroy::sign
