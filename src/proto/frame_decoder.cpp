/*
 * Cuts a byte stream into frames with a small state machine: m_nOffset counts the bytes of the
 * current frame, and m_bHeaderDone tells whether they go into m_header or into the block in
 * m_frame. Buffer hands out the gap to fill, Commit advances over it and reports what became
 * complete, and BeginBody must run in between once a header announces a body. Feed drives the same
 * steps from a caller's bytes. A violation sets m_bBad, which nothing here clears, so a failed
 * decoder accepts no further bytes.
 */
#include "proto/frame_decoder.h"

#include <algorithm>
#include <cstring>

#include "msg/wire.h"

namespace veltroy::proto {

using namespace wire;

FrameHeaderFields ReadFrameHeader(const uint8_t* p) {
  return {GetU32(p + kFrameIdOff), GetU16(p + kFrameCountOff), GetU16(p + kFrameIndexOff), GetU16(p + kFrameLengthOff)};
}

EDecode CFrameDecoder::Bad(std::string strWhy) {
  m_bBad = true;
  m_frame.reset();
  m_strError = std::move(strWhy);
  return EDecode::kBad;
}

// m_header and m_done are left alone: Commit puts the finished frame into m_done before it calls
// this.
void CFrameDecoder::Reset() {
  m_nOffset = 0;
  m_bHeaderDone = false;
  m_frame.reset();
}

std::span<uint8_t> CFrameDecoder::Buffer() {
  if (m_bBad) return {};
  if (!m_bHeaderDone) return {m_header.data() + m_nOffset, kFrameHeaderSize - m_nOffset};
  if (!m_frame) return {};
  return {m_frame.data() + m_nOffset, m_frame.size() - m_nOffset};
}

EDecode CFrameDecoder::Commit(size_t n) {
  if (m_bBad) return EDecode::kBad;
  m_nOffset += n;
  if (!m_bHeaderDone) {
    if (m_nOffset < kFrameHeaderSize) return EDecode::kNeedMore;
    const FrameHeaderFields h = Header();
    // A length below 10 takes this path too and is refused by BeginBody.
    if (h.length != kFrameHeaderSize) {
      m_bHeaderDone = true;  // the body is read after BeginBody
      return EDecode::kHeader;
    }
    if ((h.id & kIdNumberMask) == kCtlKeepAlive) {
      if (h.count != 1 || h.index != 0) return Bad("malformed keep-alive");
      Reset();
      return EDecode::kKeepAlive;
    }
    // A header-only frame other than a keep-alive is whole already; its
    // index is not checked here.
    m_done = ByteBuffer::CopyOf(m_header.data(), kFrameHeaderSize);
    if (!m_done) return Bad("out of memory");
    Reset();
    return EDecode::kFrame;
  }
  if (!m_frame || m_nOffset < m_frame.size()) return EDecode::kNeedMore;
  m_done = std::move(m_frame);
  Reset();
  const FrameHeaderFields h = ReadFrameHeader(m_done.data());
  // A count of 3 allows the indexes 0 to 2; a count of 0 fails with every index.
  if (h.index >= h.count) {
    m_done.reset();
    return Bad("fragment index " + std::to_string(h.index) + " of " + std::to_string(h.count));
  }
  return EDecode::kFrame;
}

EDecode CFrameDecoder::BeginBody() {
  if (m_bBad) return EDecode::kBad;
  if (!AwaitsBody()) return EDecode::kNeedMore;
  const FrameHeaderFields h = Header();
  const uint32_t limit = h.id == 0 ? kMaxFrameLength : m_nMaxLength;
  if (h.length <= kFrameHeaderSize || h.length > limit) return Bad("frame length " + std::to_string(h.length));
  m_frame = ByteBuffer::Allocate(h.length);
  if (!m_frame) return Bad("out of memory");
  // The frame block includes the header and m_nOffset is already 10, so Buffer() goes on right
  // behind the copy: a length of 50 leaves 40 bytes to receive.
  std::memcpy(m_frame.data(), m_header.data(), kFrameHeaderSize);
  return EDecode::kNeedMore;
}

EDecode CFrameDecoder::Feed(const uint8_t* p, size_t n, size_t* pUsed) {
  size_t used = 0;
  EDecode r = EDecode::kNeedMore;
  while (r == EDecode::kNeedMore) {
    // Reached when a header was completed through Commit and the caller has not run BeginBody
    // itself.
    if (AwaitsBody()) {
      r = BeginBody();
      if (r != EDecode::kNeedMore) break;
    }
    const std::span<uint8_t> dst = Buffer();
    if (dst.empty() || used == n) break;
    const size_t k = std::min(dst.size(), n - used);
    std::memcpy(dst.data(), p + used, k);
    used += k;
    r = Commit(k);
    // Pushed bytes may all be in already: check the length at once.
    if (r == EDecode::kHeader && BeginBody() == EDecode::kBad) r = EDecode::kBad;
  }
  if (pUsed != nullptr) *pUsed = used;
  return r;
}

}  // namespace veltroy::proto
