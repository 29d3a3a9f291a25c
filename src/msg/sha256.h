// SHA-256 (FIPS 180-4) of data that comes in pieces, from OpenSSL's
// libcrypto: it uses the processor's SHA extensions where there are any
// (about 2 GB/s here, against 0.2 GB/s for libsodium's portable code), and
// every received byte goes through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace veltroy {

using Sha256Digest = std::array<uint8_t, 32>;

class CSha256 {
 public:
  CSha256();
  ~CSha256();
  CSha256(const CSha256&) = delete;
  CSha256& operator=(const CSha256&) = delete;

  void Update(const void* p, size_t n);
  // The digest of everything given; the object starts over afterwards.
  Sha256Digest Final();

  static Sha256Digest Of(const void* p, size_t n);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> m_p;
};

}  // namespace veltroy
