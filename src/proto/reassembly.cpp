#include "proto/reassembly.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "msg/wire.h"
#include "proto/envelope.h"
#include "proto/frame_decoder.h"

namespace veltroy::proto {

using namespace wire;

namespace {

bool Fail(std::string* pWhy, const char* psz) {
  if (pWhy) *pWhy = psz;
  return false;
}

}  // namespace

// An unknown id is ignored. The byte count is corrected before the erase, which ends the life of
// the record it is read from.
void CReassembly::Drop(uint32_t nMsgId) {
  auto it = m_partials.find(nMsgId);
  if (it == m_partials.end()) return;
  m_nBytes -= it->second.bytes;
  m_partials.erase(it);
}

void CReassembly::Clear() {
  m_partials.clear();
  m_nBytes = 0;
}

bool CReassembly::Start(ByteBuffer& frame, std::string* pWhy) {
  const FrameHeaderFields f = ReadFrameHeader(frame.data());
  // Dropping before the limit checks keeps the old record's slot and bytes from counting against
  // the new one. It also means that the old record is gone even if the new frame is then refused.
  Drop(f.id);  // a new first frame takes the place of the old record
  if (m_partials.size() >= m_limits.nMaxMessages) return Fail(pWhy, "too many messages in reassembly");
  // This limit counts bodies only, the next one whole frames. The subtraction needs a frame of at
  // least 10 bytes.
  if (frame.size() - kFrameHeaderSize > m_limits.nMaxMessageBytes) return Fail(pWhy, "message too long");
  if (m_nBytes + frame.size() > m_limits.nMaxTotalBytes) return Fail(pWhy, "too many bytes in reassembly");
  try {
    PartialMsg& pm = m_partials[f.id];
    pm.msgId = f.id;
    pm.count = f.count;
    pm.lastIndex = 0;
    pm.bytes = frame.size();
    try {
      pm.frames.push_back(std::move(frame));
    } catch (const std::bad_alloc&) {
      // The lookup above has already created the record, so it is taken out again, else an empty
      // one would count as a message. m_nBytes has not been raised yet at this point.
      m_partials.erase(f.id);
      return Fail(pWhy, "out of memory");
    }
    m_nBytes += pm.bytes;
  } catch (const std::bad_alloc&) {
    return Fail(pWhy, "out of memory");
  }
  return true;
}

bool CReassembly::Append(ByteBuffer& frame, std::string* pWhy) {
  const FrameHeaderFields f = ReadFrameHeader(frame.data());
  auto it = m_partials.find(f.id);
  if (it == m_partials.end()) return Fail(pWhy, "fragment of an unknown message");
  PartialMsg& pm = it->second;
  // After lastIndex 2 only index 3 passes; a repeated 2 or a skip to 4 is refused, and the record
  // stays as it was.
  if (f.count != pm.count || static_cast<int>(f.index) != static_cast<int>(pm.lastIndex) + 1)
    return Fail(pWhy, "fragment out of order");
  const size_t size = frame.size();
  // Frame headers are taken off before comparing: two frames of 1000 bytes hold 1980 body bytes,
  // and a third of 500 brings the message to 2470.
  if ((pm.bytes - pm.frames.size() * kFrameHeaderSize) + (size - kFrameHeaderSize) > m_limits.nMaxMessageBytes)
    return Fail(pWhy, "message too long");
  if (m_nBytes + size > m_limits.nMaxTotalBytes) return Fail(pWhy, "too many bytes in reassembly");
  try {
    pm.frames.push_back(std::move(frame));
  } catch (const std::bad_alloc&) {
    return Fail(pWhy, "out of memory");
  }
  pm.lastIndex = f.index;
  pm.bytes += size;
  m_nBytes += size;
  return true;
}

bool CReassembly::Assemble(uint32_t nMsgId, const CipherKey& cipher, uint32_t nMaxPayload, ByteBuffer& out,
                           uint32_t& nKind, std::string* pWhy) {
  auto it = m_partials.find(nMsgId);
  if (it == m_partials.end()) return Fail(pWhy, "fragment of an unknown message");
  PartialMsg pm = std::move(it->second);
  m_nBytes -= pm.bytes;
  m_partials.erase(it);

  if (static_cast<int>(pm.lastIndex) != static_cast<int>(pm.count) - 1 || pm.frames.size() != pm.count)
    return Fail(pWhy, "message incomplete");
  size_t total = 0;
  for (size_t i = 0; i < pm.frames.size(); ++i) {
    if (GetU16(pm.frames[i].data() + kFrameIndexOff) != i) return Fail(pWhy, "fragment out of order");
    total += pm.frames[i].size() - kFrameHeaderSize;
  }
  if (total == 0) return Fail(pWhy, "empty message");

  // An uncompressed message whose payload is all it stores is gathered
  // straight into the output block: one copy instead of two.
  const uint8_t* h = pm.frames[0].data() + kFrameHeaderSize;
  const uint32_t full = GetU32(h + kMsgFullLenOff);
  if (h[kMsgCompressionOff] == kCompressNone && full == GetU32(h + kMsgStoredLenOff) && full == total) {
    if (GetU32(h + kMsgIdOff) != nMsgId) return Fail(pWhy, "message id does not match its frames");
    if (h[kMsgCipherOff] > 1) return Fail(pWhy, "unknown cipher");
    if (full <= kMsgHeaderSize || full - kMsgHeaderSize > nMaxPayload) return Fail(pWhy, "payload length out of range");
    const bool enciphered = h[kMsgCipherOff] == 1;
    if (enciphered && !cipher.pTables) return Fail(pWhy, "enciphered message, but no cipher tables");
    const uint32_t kind = GetU32(h + kMsgKindOff);
    ByteBuffer result = ByteBuffer::Allocate(full - kMsgHeaderSize, m_fnBacking);
    if (!result) return Fail(pWhy, "out of memory");
    size_t skip = kMsgHeaderSize, pos = 0;
    for (const ByteBuffer& f : pm.frames) {
      const size_t n = f.size() - kFrameHeaderSize;
      const size_t drop = std::min(skip, n);
      std::memcpy(result.data() + pos, f.data() + kFrameHeaderSize + drop, n - drop);
      pos += n - drop;
      skip -= drop;
    }
    if (enciphered)
      PayloadDecipher(result.data(), static_cast<int32_t>(result.size()), cipher.key.data(),
                      static_cast<int32_t>(cipher.key.size()), *cipher.pTables);
    nKind = kind;
    out = std::move(result);
    return true;
  }

  ByteBuffer block = ByteBuffer::Allocate(total, m_fnBacking);
  if (!block) return Fail(pWhy, "out of memory");
  size_t pos = 0;
  while (!pm.frames.empty()) {
    ByteBuffer& f = pm.frames.front();
    const size_t n = f.size() - kFrameHeaderSize;
    std::memcpy(block.data() + pos, f.data() + kFrameHeaderSize, n);
    pos += n;
    pm.frames.pop_front();
  }
  return DecodeEnvelope(block.data(), total, nMsgId, cipher, nMaxPayload, out, nKind, pWhy, m_fnBacking);
}

}  // namespace veltroy::proto
