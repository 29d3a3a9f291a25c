// MD5 (RFC 1321). The hashing state is wiped before returning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltroy {

// Writes the 16-byte digest of data to out and returns out.
uint8_t* Md5Digest(const uint8_t* pData, size_t nLength, uint8_t* pOut);

// The same over data that comes in pieces: Final gives what Md5Digest of
// the pieces joined gives.
class CMd5 {
 public:
  CMd5() = default;
  ~CMd5();
  CMd5(const CMd5&) = delete;
  CMd5& operator=(const CMd5&) = delete;

  void Update(const uint8_t* pData, size_t nLength);
  void Final(uint8_t* pOut);

 private:
  uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint8_t m_buf[64] = {};
  size_t m_nBuffered = 0;
  uint64_t m_nLength = 0;
};

}  // namespace veltroy
