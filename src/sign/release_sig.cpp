/*
 * Writes and checks a signature block that sits inside the body it signs. Signing clears the
 * block, fills in marker, serial, expiry and key id, signs the whole body while the signature
 * bytes are still zero, and stores the signature last. Checking parses the block, zeroes those 64
 * bytes in a copy and tries the caller's keys whose id matches. Key creation and verification go
 * through Ready() first, so libsodium is initialised before they use it.
 */
#include "sign/release_sig.h"

#include <sodium.h>

#include <cstring>
#include <new>

namespace veltroy::sign {
namespace {

// The local static runs sodium_init once, even when first calls race. It returns 1 if the library
// was already initialised, hence >= 0; a failure is remembered as well.
bool Ready() {
  static const bool bReady = sodium_init() >= 0;
  return bReady;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  // Starting at the highest byte makes the result little-endian on any host: bytes 01 02 followed
  // by zeros give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  // For blank text b is npos, and the substr below would throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

EBlock ParseSignatureBlock(const uint8_t* pBody, size_t nLength, SignatureBlock& block) {
  if (pBody == nullptr || nLength < kBlockEnd) return EBlock::kAbsent;
  if (std::memcmp(pBody + kBlockOff, kMarker, sizeof kMarker) != 0) return EBlock::kAbsent;
  for (size_t i = kReservedOff; i < kBlockEnd; ++i)
    if (pBody[i] != 0) return EBlock::kMalformed;
  // Reached only after both checks, so on kAbsent or kMalformed the caller's block is left as it
  // was.
  block.nSerial = GetU64(pBody + kSerialOff);
  block.nExpiry = GetU64(pBody + kExpiryOff);
  std::memcpy(block.keyId.data(), pBody + kKeyIdOff, kKeyIdSize);
  std::memcpy(block.sig.data(), pBody + kSigOff, kSigSize);
  return EBlock::kOk;
}

KeyId KeyIdOf(const PublicKey& key) {
  const auto digest = Sha256(key.data(), key.size());
  KeyId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

std::optional<CSigningKey> CSigningKey::Generate() {
  if (!Ready()) return std::nullopt;
  CSigningKey key;
  crypto_sign_ed25519_keypair(key.m_public.data(), key.m_secret.data());
  return key;
}

std::optional<CSigningKey> CSigningKey::FromSeed(std::span<const uint8_t, kSeedSize> seed) {
  if (!Ready()) return std::nullopt;
  CSigningKey key;
  if (crypto_sign_ed25519_seed_keypair(key.m_public.data(), key.m_secret.data(), seed.data()) != 0) return std::nullopt;
  return key;
}

// Moving a std::array copies its bytes, so the source's secret is wiped to leave one holder; its
// public key stays.
CSigningKey::CSigningKey(CSigningKey&& other) noexcept : m_secret(other.m_secret), m_public(other.m_public) {
  sodium_memzero(other.m_secret.data(), other.m_secret.size());
}

CSigningKey& CSigningKey::operator=(CSigningKey&& other) noexcept {
  // On self-assignment the wipe would destroy the key being kept.
  if (this != &other) {
    m_secret = other.m_secret;
    m_public = other.m_public;
    sodium_memzero(other.m_secret.data(), other.m_secret.size());
  }
  return *this;
}

CSigningKey::~CSigningKey() { sodium_memzero(m_secret.data(), m_secret.size()); }

bool CSigningKey::SignListBody(uint8_t* pBody, size_t nLength, uint64_t nSerial, uint64_t nExpiry) const {
  if (pBody == nullptr || nLength < kBlockEnd) return false;
  // Clears bytes 36 to 297: the parser demands a zero reserved tail, and an earlier signature must
  // not be part of what is signed.
  std::memset(pBody + kBlockOff, 0, kBlockEnd - kBlockOff);
  std::memcpy(pBody + kBlockOff, kMarker, sizeof kMarker);
  PutU64(pBody + kSerialOff, nSerial);
  PutU64(pBody + kExpiryOff, nExpiry);
  const KeyId id = Id();
  std::memcpy(pBody + kKeyIdOff, id.data(), id.size());
  // Must follow the other writes: a byte changed later, outside the signature field, makes
  // verification fail.
  const Signature sig = SignMessage(pBody, nLength);
  std::memcpy(pBody + kSigOff, sig.data(), sig.size());
  return true;
}

Signature CSigningKey::SignMessage(const uint8_t* p, size_t n) const {
  Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, p, n, m_secret.data());
  return sig;
}

bool VerifyMessage(const PublicKey& key, const uint8_t* p, size_t n, const Signature& sig) {
  if (!Ready()) return false;
  return crypto_sign_ed25519_verify_detached(sig.data(), p, n, key.data()) == 0;
}

Verdict VerifyListBody(const uint8_t* pBody, size_t nLength, std::span<const PublicKey> keys, uint64_t nNow,
                       uint64_t nInstalledSerial) {
  Verdict v;
  SignatureBlock block;
  switch (ParseSignatureBlock(pBody, nLength, block)) {
    case EBlock::kAbsent:
      v.eResult = EVerdict::kUnsigned;
      return v;
    case EBlock::kMalformed:
      v.eResult = EVerdict::kAltered;
      return v;
    case EBlock::kOk:
      break;
  }
  // Copied before the signature is checked, so kOtherKey, kAltered and kNoMemory carry unverified
  // values.
  v.nSerial = block.nSerial;
  v.nExpiry = block.nExpiry;

  // The signature was taken over the body with its own bytes zeroed.
  std::vector<uint8_t> signedBody;
  try {
    signedBody.assign(pBody, pBody + nLength);
  } catch (const std::bad_alloc&) {
    v.eResult = EVerdict::kNoMemory;
    return v;
  }
  std::memset(signedBody.data() + kSigOff, 0, kSigSize);

  // Two trusted keys may share an id (8 bytes); each of them is tried.
  bool bKnown = false, bValid = false;
  for (const PublicKey& key : keys) {
    if (KeyIdOf(key) != block.keyId) continue;
    bKnown = true;
    if (VerifyMessage(key, signedBody.data(), signedBody.size(), block.sig)) {
      bValid = true;
      break;
    }
  }
  // Expiry and serial count only once a signature matched. With nExpiry 1000, a clock of 999
  // passes and 1000 is expired; with serial 7 installed, 7 passes and 6 is rolled back.
  if (!bKnown)
    v.eResult = EVerdict::kOtherKey;
  else if (!bValid)
    v.eResult = EVerdict::kAltered;
  else if (nNow >= block.nExpiry)
    v.eResult = EVerdict::kExpired;
  else if (block.nSerial < nInstalledSerial)
    v.eResult = EVerdict::kRolledBack;
  else
    v.eResult = EVerdict::kOk;
  return v;
}

bool ParseHex(std::string_view strHex, std::span<uint8_t> out) {
  if (strHex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(strHex[2 * i]), lo = HexValue(strHex[2 * i + 1]);
    // A bad digit in a later pair leaves the earlier bytes of out already overwritten.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

bool ParsePublicKeys(const std::string& strText, std::vector<PublicKey>& keys, std::string& strError) {
  keys.clear();
  size_t nPos = 0;
  for (int nIndex = 1;; ++nIndex) {
    const size_t nComma = strText.find(',', nPos);
    const std::string strKey = Trim(strText.substr(nPos, nComma == std::string::npos ? nComma : nComma - nPos));
    PublicKey key{};
    // Empty text or a trailing comma yields an empty key and fails here; keys parsed before the
    // bad one remain in the vector.
    if (!ParseHex(strKey, key)) {
      strError = "public key " + std::to_string(nIndex) + " must be 64 hex digits";
      return false;
    }
    keys.push_back(key);
    if (nComma == std::string::npos) break;
    nPos = nComma + 1;
  }
  return true;
}

std::array<uint8_t, 32> Sha256(const uint8_t* p, size_t n) {
  std::array<uint8_t, 32> digest{};
  Ready();
  crypto_hash_sha256(digest.data(), p, n);
  return digest;
}

}  // namespace veltroy::sign
