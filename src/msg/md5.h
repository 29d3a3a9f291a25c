// MD5 (RFC 1321). The hashing state is wiped before returning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltroy {

// Writes the 16-byte digest of data to out and returns out.
uint8_t* Md5Digest(const uint8_t* pData, size_t nLength, uint8_t* pOut);

}  // namespace veltroy
