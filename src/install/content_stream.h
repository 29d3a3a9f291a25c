// A file reply's data decoded as it arrives (methods 0 stored, 1 LZO1X, 2
// gzip member, 3 zlib stream) and handed on in pieces, with the SHA-256 of
// the decoded content taken on the way. Stored, gzip and zlib data are
// never held: each piece is decoded at once. LZO1X decodes only whole, so
// its data is held (compressed, as it arrives) up to kMaxLzoData and
// decoded at the end into one block of at most kMaxLzoContent; larger LZO
// files are refused before anything is held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "msg/inflate_stream.h"

namespace veltroy {

class CContentStream {
 public:
  static constexpr uint32_t kMaxLzoData = 64u << 20;
  static constexpr uint32_t kMaxLzoContent = 256u << 20;

  using Output = std::function<bool(const uint8_t*, size_t)>;
  enum class Result { kOk, kBad, kRefused, kTooLarge };

  // Result of the checks that need only the sizes: kBad for an unknown
  // method, stored data whose size is not the content size, or a content
  // size no method can expand the data to; kTooLarge for LZO beyond its
  // bounds.
  CContentStream(uint8_t nMethod, uint32_t nContentSize, uint32_t nDataSize);
  ~CContentStream();
  Result Start() const { return m_start; }

  // The next piece of the data. kRefused when out returned false.
  Result Feed(const uint8_t* p, size_t n, const Output& out);
  // All data fed: the content is exactly nContentSize bytes (and every
  // method's own checks held). The digest is valid after kOk.
  Result Finish(const Output& out);
  const std::array<uint8_t, 32>& Sha256() const { return m_digest; }

 private:
  Result Emit(const uint8_t* p, size_t n, const Output& out);

  uint8_t m_nMethod;
  uint32_t m_nContentSize, m_nDataSize;
  uint64_t m_nFed = 0, m_nEmitted = 0;
  Result m_start = Result::kOk;
  bool m_bFailed = false;
  std::unique_ptr<CInflateStream> m_pInflate;
  std::vector<uint8_t> m_lzo;  // LZO data held until it is whole
  struct Hash;
  std::unique_ptr<Hash> m_pHash;
  std::array<uint8_t, 32> m_digest{};
};

}  // namespace veltroy
