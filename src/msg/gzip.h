// Gzip members around raw deflate (zlib, window bits -15).
//
// Both functions work over the caller's buffers in windows of 16384 bytes
// and make no intermediate copies. The caller owns src and dst in every case.
#pragma once

#include <cstdint>

namespace veltroy {

// Writes one gzip member (header 1F 8B 08 00 00000000 00 0B, raw deflate,
// CRC-32, input length) of src[0..nLength) into dst. nSize: in = capacity of
// dst, out = size of the member. Returns 0, -1 when nLength < 128, or the
// nonzero zlib status (also Z_BUF_ERROR when the member would not fit; nSize
// is then left unchanged).
int GzipCompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t& nSize);

// Reads one gzip member (optional extra, name, comment and header-CRC fields
// are skipped). nSize: in = capacity of dst, out = ISIZE of the trailer.
// Returns 0 when the deflate stream ended, the CRC-32 matched and all deflate
// data was consumed; -1 on any failure. Never reads past src[nLength) nor
// writes past dst[capacity).
int GzipDecompress(const uint8_t* pSrc, int32_t nLength, uint8_t* pDst, int32_t& nSize);

}  // namespace veltroy
