// The payload cipher: 64-bit blocks, eight rounds and an output transform
// over multiplication modulo 65537, with byte substitutions through a fixed
// table and its inverse; CBC over whole blocks, the tail left in the clear.
// The key bytes are digested with MD5: the digest is the cipher key, its first
// 8 bytes the initialisation vector. Neither function fails or allocates.
#pragma once

#include <cstdint>

namespace veltroy {

void PayloadEncipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength);
void PayloadDecipher(uint8_t* pData, int32_t nLength, const uint8_t* pKey, int32_t nKeyLength);

}  // namespace veltroy
