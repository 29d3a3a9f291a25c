// Gzip members around raw deflate (zlib, window bits -15).
//
// Both functions work over the caller's buffers in windows of 16384 bytes
// and make no intermediate copies. The caller owns src and dst in every case.
#pragma once

#include <cstddef>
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

// The header of a member of nTotal bytes, of which the first nHave are at
// pSrc: kComplete with nEnd = the offset of the first deflate byte (room is
// left for deflate data and the trailer), kNeedMore when more bytes are
// needed to tell, kMalformed when no continuation can make it a member.
enum class GzipHeader { kComplete, kNeedMore, kMalformed };
GzipHeader GzipHeaderEnd(const uint8_t* pSrc, size_t nHave, size_t nTotal, size_t& nEnd);

}  // namespace veltroy
