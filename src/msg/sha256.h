// SHA-256 (FIPS 180-4) of data that comes in pieces, from OpenSSL's
// libcrypto: it uses the processor's SHA extensions where there are any
// (about 2 GB/s here, against 0.2 GB/s for libsodium's portable code), and
// every received byte goes through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veltroy {

using Sha256Digest = std::array<uint8_t, 32>;

// The 64 lower-case hex digits of d (how objects are named by their digest).
inline std::string Sha256Hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    s[2 * i] = kDigits[d[i] >> 4];
    s[2 * i + 1] = kDigits[d[i] & 15];
  }
  return s;
}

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
