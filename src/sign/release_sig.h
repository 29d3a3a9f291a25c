// Signed file lists: the signature block that the server writes into the
// list reply's free header bytes and the installer checks. No I/O: callers
// pass the body, the keys, the local clock and the installed serial.
//
// Layout of the block (little-endian), inside the 262 header bytes at 36:
//   36  8 bytes  "VLTSIG1\0"
//   44  u64      release serial
//   52  u64      expiry, Unix seconds
//   60  8 bytes  key id: the first 8 bytes of SHA-256(public key)
//   68  64 bytes Ed25519 signature of the whole list body, taken with these
//                64 bytes zeroed
//   132..297     zero
// The records follow at 298, so the signature covers every record and the
// file digests they carry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltroy::sign {

constexpr size_t kBlockOff = 36, kSerialOff = 44, kExpiryOff = 52, kKeyIdOff = 60, kSigOff = 68, kReservedOff = 132,
                 kBlockEnd = 298;
constexpr size_t kSigSize = 64, kKeyIdSize = 8, kPublicKeySize = 32, kSeedSize = 32;
inline constexpr char kMarker[8] = {'V', 'L', 'T', 'S', 'I', 'G', '1', '\0'};

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using KeyId = std::array<uint8_t, kKeyIdSize>;
using Signature = std::array<uint8_t, kSigSize>;

// The fields of a block. Parsing never reads past nLength.
struct SignatureBlock {
  uint64_t nSerial = 0;
  uint64_t nExpiry = 0;
  KeyId keyId{};
  Signature sig{};
};

enum class EBlock {
  kAbsent,     // no marker (or a body too short to hold the block): unsigned
  kMalformed,  // marker present, but the reserved bytes are not zero
  kOk,
};
EBlock ParseSignatureBlock(const uint8_t* pBody, size_t nLength, SignatureBlock& block);

// The key id of a public key.
KeyId KeyIdOf(const PublicKey& key);

// An Ed25519 key pair. The secret half is wiped when the object goes.
class CSigningKey {
 public:
  // A new random key; nullopt when the library cannot start.
  static std::optional<CSigningKey> Generate();
  // The key pair of a 32-byte seed (what the key file holds).
  static std::optional<CSigningKey> FromSeed(std::span<const uint8_t, kSeedSize> seed);

  CSigningKey(CSigningKey&& other) noexcept;
  CSigningKey& operator=(CSigningKey&& other) noexcept;
  CSigningKey(const CSigningKey&) = delete;
  CSigningKey& operator=(const CSigningKey&) = delete;
  ~CSigningKey();

  const PublicKey& Public() const { return m_public; }
  KeyId Id() const { return KeyIdOf(m_public); }
  std::span<const uint8_t, kSeedSize> Seed() const { return std::span<const uint8_t, kSeedSize>(m_secret.data(), 32); }

  // Fills the block of a list body (at least 298 bytes) with the marker,
  // serial, expiry, key id and the signature over the whole body. false when
  // the body is too short.
  bool SignListBody(uint8_t* pBody, size_t nLength, uint64_t nSerial, uint64_t nExpiry) const;
  // A detached signature of any message (for the test vectors).
  Signature SignMessage(const uint8_t* p, size_t n) const;

 private:
  CSigningKey() = default;
  std::array<uint8_t, 64> m_secret{};  // seed, then the public key
  PublicKey m_public{};
};

enum class EVerdict {
  kOk,
  kUnsigned,    // no signature block
  kOtherKey,    // signed, but by none of the trusted keys
  kAltered,     // the signature does not match the body (or the block is malformed)
  kExpired,     // the local clock is at or past the expiry
  kRolledBack,  // the serial is lower than the installed one
  kNoMemory,    // the copy needed for checking could not be had
};

struct Verdict {
  EVerdict eResult = EVerdict::kUnsigned;
  uint64_t nSerial = 0;  // of the block, when there is one
  uint64_t nExpiry = 0;
};

// Checks a whole list body against the trusted keys. The order of the
// checks: block present, key known, signature, expiry, serial; so a list
// that fails is named by the first thing wrong with it. An equal serial is
// accepted (the same release installed again).
Verdict VerifyListBody(const uint8_t* pBody, size_t nLength, std::span<const PublicKey> keys, uint64_t nNow,
                       uint64_t nInstalledSerial);

// A detached Ed25519 signature check of any message.
bool VerifyMessage(const PublicKey& key, const uint8_t* p, size_t n, const Signature& sig);

// "hex,hex,...": 64 hex digits per key, spaces around commas allowed; false
// with the reason when a key is malformed or the list is empty.
bool ParsePublicKeys(const std::string& strText, std::vector<PublicKey>& keys, std::string& strError);
// Exactly 2*N hex digits into N bytes.
bool ParseHex(std::string_view strHex, std::span<uint8_t> out);
std::string ToHex(std::span<const uint8_t> bytes);

// SHA-256 of n bytes.
std::array<uint8_t, 32> Sha256(const uint8_t* p, size_t n);

}  // namespace veltroy::sign
