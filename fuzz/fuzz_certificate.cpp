// Release-key certificates from the network: the parser on arbitrary bytes
// (a certificate it takes has one encoding, which it gives back), the search
// for one among a list's extra records, and the counting of root signatures
// on whatever parsed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sign/certificate.h"

namespace {

using namespace veltroy::sign;

const PublicKey& Root() {
  static const PublicKey key = [] {
    static const uint8_t kSeed[kSeedSize] = {9, 8, 7};
    return CSigningKey::FromSeed(std::span<const uint8_t, kSeedSize>(kSeed))->Public();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Certificate cert;
  const PublicKey roots[] = {Root()};
  if (ParseCertificate(data, size, cert) == ECert::kOk) {
    const std::vector<uint8_t> again = cert.Encode();
    if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) abort();
    if (CountRootSignatures(cert, roots) > 1) abort();
  }
  // The same bytes as a list body.
  if (FindCertificate(data, size, cert) == ECert::kOk && CountRootSignatures(cert, roots) > 1) abort();
  return 0;
}
