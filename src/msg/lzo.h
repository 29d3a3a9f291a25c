// LZO1X payloads: u32 decompressed length, then an LZO1X stream ending with
// its end-of-stream marker exactly at the end of the input. Decompression
// only (liblzo2's bounds-checked decoder).
#pragma once

#include <cstdint>

namespace veltroy {

// true when the stream decompressed to exactly the prefixed length. false
// when nLength <= 4, nLength > nCapacity, the prefixed length > nCapacity, or
// the stream is malformed, truncated or followed by trailing bytes. nProduced
// receives the number of bytes decompressed.
bool LzoDecompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t nCapacity, int32_t& nProduced);

}  // namespace veltroy
