// Wider deciphering kernels of the payload cipher, picked at run time by
// the processor's features; the portable eight-block kernel in cipher.cpp
// does whatever they leave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg/cipher_detail.h"

// Not with GCC for Windows: it keeps 32-byte values in stack slots aligned
// to 16 only, and an aligned spill of a register faults.
#if defined(__x86_64__) && (defined(__clang__) || (defined(__GNUC__) && !defined(_WIN32)))
#define VELTROY_CIPHER_AVX2 1
#else
#define VELTROY_CIPHER_AVX2 0
#endif

namespace veltroy::cipher_detail {

#if VELTROY_CIPHER_AVX2
// true when this processor runs DecipherAvx2.
bool DecipherAvx2Available();
// CBC-deciphers the first nBlocks of pData, rounded down to a multiple of
// 32, in place, chain holding the ciphertext block before them and,
// after, the last one deciphered; returns how many blocks that was.
size_t DecipherAvx2(uint8_t* pData, size_t nBlocks, const Subkeys& keys, const CCipherTables& tables,
                    uint16_t chain[4]);
#endif

}  // namespace veltroy::cipher_detail
