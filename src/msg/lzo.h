// LZO1X payloads: u32 decompressed length, then an LZO1X stream ending with
// its end-of-stream marker exactly at the end of the input. Our own decoder
// and a small greedy encoder (the server's --method lzo), written from the
// LZO1X stream format; no third-party code is linked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltroy {

// true when the stream decompressed to exactly the prefixed length. false
// when nLength <= 4, nLength > nCapacity, the prefixed length > nCapacity, or
// the stream is malformed, truncated or followed by trailing bytes. nProduced
// receives the number of bytes decompressed (on a failure: the bytes written
// before the failing instruction; they match the data as far as they go).
// Never reads outside [pSrc, pSrc + nLength) nor writes outside
// [pDst, pDst + nCapacity); bytes past nProduced are unspecified.
bool LzoDecompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t nCapacity, int32_t& nProduced);

// Largest payload LzoCompress writes for n input bytes (prefix included).
size_t LzoCompressBound(size_t n);

// Writes the u32 length prefix and an LZO1X stream of [pSrc, pSrc + n) to
// pDst, which holds nCapacity bytes. Returns the payload size, or 0 when
// nCapacity < LzoCompressBound(n) or n does not fit the u32 prefix. The
// stream is LZO1X as every conforming decoder reads it (also liblzo2's).
size_t LzoCompress(const uint8_t* pSrc, size_t n, uint8_t* pDst, size_t nCapacity);

}  // namespace veltroy
