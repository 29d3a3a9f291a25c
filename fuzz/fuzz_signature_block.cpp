// The signature block of a list reply from the network: the parser and the
// verifier on arbitrary bodies, and a sign-then-verify round trip of the same
// bytes (a body signed by the trusted key must verify; one byte changed
// anywhere must not).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sign/release_sig.h"

namespace {

using namespace veltroy::sign;

const CSigningKey& Key() {
  static const uint8_t kSeed[kSeedSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const CSigningKey key = *CSigningKey::FromSeed(std::span<const uint8_t, kSeedSize>(kSeed));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const PublicKey keys[] = {Key().Public()};
  SignatureBlock block;
  const EBlock e = ParseSignatureBlock(data, size, block);
  const Verdict v = VerifyListBody(data, size, keys, 0, 0);
  if (e == EBlock::kAbsent && v.eResult != EVerdict::kUnsigned) abort();
  if (e == EBlock::kMalformed && v.eResult != EVerdict::kAltered) abort();
  if (size < kBlockEnd) return 0;

  std::vector<uint8_t> body(data, data + size);
  if (!Key().SignListBody(body.data(), body.size(), block.nSerial, UINT64_MAX)) abort();
  if (VerifyListBody(body.data(), body.size(), keys, 0, 0).eResult != EVerdict::kOk) abort();
  const size_t nAt = (block.nSerial ^ size) % size;
  body[nAt] ^= 0x80;
  const EVerdict eChanged = VerifyListBody(body.data(), body.size(), keys, 0, 0).eResult;
  if (eChanged == EVerdict::kOk) abort();
  return 0;
}
