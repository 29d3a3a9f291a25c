// The message envelope of both ends: the 18-byte MsgHeader before a payload
// that is compressed first and enciphered second on the way out, and
// deciphered first and decompressed second on the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "msg/cipher.h"
#include "proto/byte_buffer.h"

namespace veltroy::proto {

struct MsgHeaderFields {
  uint8_t compression = 0, cipher = 0;
  uint32_t kind = 0, msgId = 0, fullLength = 0, storedLength = 0;
};
void PutMsgHeader(uint8_t* p, const MsgHeaderFields& h);
MsgHeaderFields ReadMsgHeader(const uint8_t* p);

// One encoded message in a block of 2 x n + 18 bytes (the MsgHeader's
// storedLength says how much of it is used): the payload gzipped when that
// is smaller, then enciphered with *pCipher when it is given. Empty on
// allocation failure, when n does not fit the header's fields, or when
// pCipher has no tables.
ByteBuffer EncodeMessage(const uint8_t* pData, uint32_t n, uint32_t nKind, uint32_t nMsgId, const CipherKey* pCipher);

// The stored payload of a reply shared by many messages: a gzip member or an
// LZO1X stream with its length prefix when one is smaller than the body,
// else the body itself; *pCompression receives the MsgHeader value. Not
// enciphered (see EncipherPayload). false when memory fails.
bool EncodePayload(const uint8_t* pBody, size_t n, ByteBuffer& payload, size_t& nPayload, uint8_t& nCompression);
// Enciphers a stored payload in place; false when the key has no tables.
bool EncipherPayload(uint8_t* p, size_t n, const CipherKey& cipher);

// LZO1X decodes only whole: a payload stored as LZO is held up to this many
// bytes (and decodes to at most the bound of its caller).
constexpr uint32_t kMaxLzoPayload = uint32_t{64} << 20;

// Decodes one whole encoded message p[0..n) received under nMsgId: checks
// the header against the bytes that arrived (storedLength = n, msgId, a
// payload of 1..nMaxPayload bytes), deciphers the stored payload in place
// when the header says so, then decompresses (none, LZO1X, gzip) to exactly
// fullLength - 18 bytes. false with *pWhy set on any failure; nothing is
// ever read beyond p[n), and no block is allocated for a decoded length the
// stored payload cannot give, nor for an LZO payload above kMaxLzoPayload.
// A large output block is backed by fnBacking when given.
bool DecodeEnvelope(uint8_t* p, size_t n, uint32_t nMsgId, const CipherKey& cipher, uint32_t nMaxPayload,
                    ByteBuffer& out, uint32_t& nKind, std::string* pWhy, ByteBuffer::BackingFn fnBacking = nullptr);

}  // namespace veltroy::proto
