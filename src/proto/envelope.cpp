#include "proto/envelope.h"

#include <climits>
#include <cstring>

#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"

namespace veltroy::proto {

using namespace wire;

namespace {

constexpr size_t kGzipMemberMin = 18;  // header and trailer

// Returns false in every case, so that a refusal is a single return statement; pWhy may be null.
bool Fail(std::string* pWhy, const char* psz) {
  if (pWhy) *pWhy = psz;
  return false;
}

// A payload that does not decode after deciphering was most likely
// enciphered with another key (or other tables): say so, for the log of
// whichever end meets it.
bool FailDecoding(std::string* pWhy, const char* psz, bool bDeciphered) {
  if (!bDeciphered) return Fail(pWhy, psz);
  if (pWhy)
    *pWhy = std::string("could not decipher the message (") + psz + "): the cipher keys of both ends may differ";
  return false;
}

}  // namespace

void PutMsgHeader(uint8_t* p, const MsgHeaderFields& h) {
  p[kMsgCompressionOff] = h.compression;
  p[kMsgCipherOff] = h.cipher;
  PutU32(p + kMsgKindOff, h.kind);
  PutU32(p + kMsgIdOff, h.msgId);
  PutU32(p + kMsgFullLenOff, h.fullLength);
  PutU32(p + kMsgStoredLenOff, h.storedLength);
}

MsgHeaderFields ReadMsgHeader(const uint8_t* p) {
  return {p[kMsgCompressionOff], p[kMsgCipherOff],           GetU32(p + kMsgKindOff),
          GetU32(p + kMsgIdOff), GetU32(p + kMsgFullLenOff), GetU32(p + kMsgStoredLenOff)};
}

// Works in place. Without tables, or with a length that does not fit int32_t, it returns false and
// leaves the bytes as they were.
bool EncipherPayload(uint8_t* p, size_t n, const CipherKey& cipher) {
  if (!cipher.pTables || n > static_cast<size_t>(INT32_MAX)) return false;
  PayloadEncipher(p, static_cast<int32_t>(n), cipher.key.data(), static_cast<int32_t>(cipher.key.size()),
                  *cipher.pTables);
  return true;
}

// The message's length is storedLength in its header, not the size of the returned block. With n =
// 100 that gzip packs into 60 bytes, the block has 200 bytes plus the header, but the message is
// 60 plus the header; the rest is spare room.
ByteBuffer EncodeMessage(const uint8_t* pData, uint32_t n, uint32_t nKind, uint32_t nMsgId, const CipherKey* pCipher) {
  if (n > UINT32_MAX - kMsgHeaderSize) return {};  // fullLength must fit its field
  if (pCipher && !pCipher->pTables) return {};
  const size_t capacity = 2 * static_cast<size_t>(n);
  ByteBuffer block = ByteBuffer::Allocate(capacity + kMsgHeaderSize);
  if (!block) return block;
  uint8_t* m = block.data();

  uint32_t stored = n + kMsgHeaderSize;
  bool zipped = false;
  if (n <= static_cast<uint32_t>(INT32_MAX)) {
    int32_t size = static_cast<int32_t>(capacity > static_cast<size_t>(INT32_MAX) ? INT32_MAX : capacity);
    // size goes in as the room available and comes back as the compressed length. A result of n
    // bytes or more is dropped, as it would save nothing.
    if (GzipCompress(pData, static_cast<int32_t>(n), m + kMsgHeaderSize, size) == 0 &&
        static_cast<uint32_t>(size) < n) {
      zipped = true;
      stored = static_cast<uint32_t>(size) + kMsgHeaderSize;
    }
  }
  // Overwrites whatever a dropped gzip attempt left in the block.
  if (!zipped && n > 0) std::memcpy(m + kMsgHeaderSize, pData, n);
  MsgHeaderFields h;
  h.compression = zipped ? kCompressGzip : kCompressNone;
  h.kind = nKind;
  h.msgId = nMsgId;
  h.fullLength = n + kMsgHeaderSize;
  h.storedLength = stored;
  if (pCipher) {
    EncipherPayload(m + kMsgHeaderSize, stored - kMsgHeaderSize, *pCipher);
    h.cipher = 1;
  }
  PutMsgHeader(m, h);
  return block;
}

bool DecodeEnvelope(uint8_t* p, size_t n, uint32_t nMsgId, const CipherKey& cipher, uint32_t nMaxPayload,
                    ByteBuffer& out, uint32_t& nKind, std::string* pWhy, ByteBuffer::BackingFn fnBacking) {
  if (n < kMsgHeaderSize) return Fail(pWhy, "message shorter than its header");
  const MsgHeaderFields h = ReadMsgHeader(p);
  if (h.msgId != nMsgId) return Fail(pWhy, "message id does not match its frames");
  // Exactly the bytes received: nothing is ever read beyond them.
  if (h.storedLength != n) return Fail(pWhy, "stored length does not match the frames");
  if (h.cipher > 1) return Fail(pWhy, "unknown cipher");
  if (h.fullLength <= kMsgHeaderSize || h.fullLength - kMsgHeaderSize > nMaxPayload)
    return Fail(pWhy, "payload length out of range");
  if (h.compression > kCompressGzip) return Fail(pWhy, "unknown compression");
  const uint32_t outLen = h.fullLength - kMsgHeaderSize;
  uint8_t* payload = p + kMsgHeaderSize;
  const size_t payloadLen = n - kMsgHeaderSize;
  if (h.compression == kCompressNone && outLen > payloadLen) return Fail(pWhy, "payload length does not match");
  if (h.compression != kCompressNone && !DecodableLength(payloadLen, outLen))
    return Fail(pWhy, "payload length out of range for its stored length");
  if (h.compression == kCompressLzo && payloadLen > kMaxLzoPayload) return Fail(pWhy, "LZO message too large to hold");

  // Deciphered first: the LZO prefix and the gzip trailer are enciphered
  // with the rest of the stored payload.
  const bool deciphered = h.cipher == 1;
  if (deciphered) {
    if (!cipher.pTables) return Fail(pWhy, "enciphered message, but no cipher tables");
    PayloadDecipher(payload, static_cast<int32_t>(payloadLen), cipher.key.data(),
                    static_cast<int32_t>(cipher.key.size()), *cipher.pTables);
  }
  // Cheap refusals before the output block is allocated: a decoder would
  // fail on these anyway.
  if (h.compression == kCompressLzo && (payloadLen <= 4 || GetU32(payload) != outLen))
    return FailDecoding(pWhy, "LZO payload does not decode", deciphered);
  if (h.compression == kCompressGzip && (payloadLen < kGzipMemberMin || GetU32(payload + payloadLen - 4) != outLen))
    return FailDecoding(pWhy, "gzip payload does not decode", deciphered);

  ByteBuffer result = ByteBuffer::Allocate(outLen, fnBacking);
  if (!result) return Fail(pWhy, "out of memory");
  switch (h.compression) {
    case kCompressNone:
      std::memcpy(result.data(), payload, outLen);
      break;
    case kCompressLzo: {
      int32_t produced = 0;
      if (!LzoDecompress(payload, static_cast<int32_t>(payloadLen), result.data(), static_cast<int32_t>(outLen),
                         produced) ||
          produced != static_cast<int32_t>(outLen))
        return FailDecoding(pWhy, "LZO payload does not decode", deciphered);
      break;
    }
    default: {
      int32_t size = static_cast<int32_t>(outLen);
      if (GzipDecompress(payload, static_cast<int32_t>(payloadLen), result.data(), size) != 0 ||
          size != static_cast<int32_t>(outLen))
        return FailDecoding(pWhy, "gzip payload does not decode", deciphered);
      break;
    }
  }
  nKind = h.kind;
  out = std::move(result);
  return true;
}

}  // namespace veltroy::proto
