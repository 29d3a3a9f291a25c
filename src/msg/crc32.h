// CRC-32 of gzip members (the zlib polynomial, same results as zlib's
// crc32). On x86-64 processors with carry-less multiplication the bulk of the
// data is folded 64 bytes at a time, several times faster than the table
// method; elsewhere, and for the last bytes, zlib's crc32 does the work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltroy {

// crc: the CRC-32 of the data before p (0 to start), as zlib's crc32 takes it.
uint32_t Crc32(uint32_t crc, const uint8_t* p, size_t n);

}  // namespace veltroy
