// LZO1X payloads: u32 decompressed length, then an LZO1X stream ending with
// its end-of-stream marker exactly at the end of the input. liblzo2's
// bounds-checked decoder; the compressor (lzo_compress.cpp) is linked only
// by the server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltroy {

// true when the stream decompressed to exactly the prefixed length. false
// when nLength <= 4, nLength > nCapacity, the prefixed length > nCapacity, or
// the stream is malformed, truncated or followed by trailing bytes. nProduced
// receives the number of bytes decompressed.
bool LzoDecompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t nCapacity, int32_t& nProduced);

// liblzo2 initialised (once, on first use); false when it cannot be.
bool LzoReady();

// Room LzoCompress may need for n input bytes, prefix included.
size_t LzoCompressBound(size_t n);
// Writes the length prefix and the LZO1X stream of src[0..n) to dst (at least
// LzoCompressBound(n) bytes); returns the size written, or 0 on failure.
size_t LzoCompress(const uint8_t* pSrc, size_t n, uint8_t* pDst);

}  // namespace veltroy
