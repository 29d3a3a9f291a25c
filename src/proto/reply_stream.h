// A message decoded as its frames arrive, for replies too large to be held:
// the stored payload is deciphered in batches on the work pool while the
// frames after them arrive (msg/decipher_pipe.h; CBC needs only the previous
// block, and the tail shorter than a block is clear), then passed on in
// order as it is (compression 0) or inflated as it comes (gzip). LZO1X decodes
// only whole, so an LZO message is held up to nMaxHeld bytes (as they
// arrive, never reserved for what the header claims) and decoded at the
// end. Nothing else is held, whatever the sizes in the header say, but the
// batches being deciphered (at most CDecipherPipe's kMaxBatches of
// kBatchBytes, filled as the bytes arrive).
//
// The bytes come out exactly as DecodeEnvelope makes them; the checks are
// the same, those that need the whole message at End.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "msg/cipher.h"
#include "msg/decipher_pipe.h"
#include "msg/inflate_stream.h"

namespace veltroy::proto {

class CReplyStream {
 public:
  // Receives decoded payload bytes; false stops the message (kRefused).
  using Output = std::function<bool(const uint8_t*, size_t)>;
  enum class Result { kOk, kBad, kRefused };

  // pPool: where batches are deciphered (null: the process's default pool).
  CReplyStream(const CipherKey& cipher, uint32_t nMaxHeld, CWorkPool* pPool = nullptr)
      : m_cipher(cipher), m_nMaxHeld(nMaxHeld), m_pPool(pPool) {}
  ~CReplyStream();

  // The MsgHeader at the start of the first frame's body p[0..n) of the
  // message nMsgId. kBad with *pWhy set for a header DecodeEnvelope would
  // refuse. The payload bytes after it go to Feed.
  Result Begin(const uint8_t* p, size_t n, uint32_t nMsgId, std::string* pWhy);
  // The next payload bytes, in order (p is not changed). Deciphered bytes
  // may reach out only with a later Feed, or at End.
  Result Feed(const uint8_t* p, size_t n, const Output& out, std::string* pWhy);
  // The last frame was fed: every stored byte arrived and decoded to
  // exactly the payload's length.
  Result End(const Output& out, std::string* pWhy);

  uint32_t Kind() const { return m_nKind; }
  // Length of the decoded payload (the MsgHeader's fullLength - 18).
  uint32_t PayloadLength() const { return m_nOutLen; }

 private:
  Result Payload(const uint8_t* p, size_t n, const Output& out, std::string* pWhy);
  Result Deciphered(const uint8_t* p, size_t n, const Output& out, std::string* pWhy);
  Result Bad(std::string* pWhy, const char* psz);

  CipherKey m_cipher;
  uint32_t m_nMaxHeld;
  CWorkPool* m_pPool;
  uint8_t m_nCompression = 0;
  uint32_t m_nKind = 0, m_nOutLen = 0;
  uint64_t m_nPayloadLen = 0, m_nReceived = 0, m_nEmitted = 0;
  bool m_bFailed = false;
  std::unique_ptr<CInflateStream> m_pInflate;
  std::vector<uint8_t> m_held;  // an LZO payload
  // Deciphering, of the whole-block part of the payload. Last: its batches
  // in flight are waited for before what they are handed to goes.
  std::unique_ptr<CDecipherPipe> m_pDecipher;
  uint64_t m_nBlockEnd = 0;
};

}  // namespace veltroy::proto
