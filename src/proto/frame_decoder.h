// The frame reader of both ends, without I/O: turns the incoming byte stream
// into whole frames (a 10-byte FrameHeader and its body, one block of exactly
// `length` bytes each) and absorbs keep-alives.
//
// Two ways to feed it. Pull: ask Buffer() where the next received bytes go,
// receive into it, then Commit(n) (the client socket: one receive per read
// notification, the header and the body in separate receives). Push:
// Feed(p, n) copies from a caller's buffer and stops at the first event.
//
// Results: kNeedMore (give more bytes), kHeader (a header announcing a body
// is complete: inspect Header(), then BeginBody() before more bytes go in),
// kFrame (TakeFrame()), kKeepAlive (absorbed, nothing to do), kBad (protocol
// violation: Error() says why; the decoder stays bad). After a header-only
// frame, a keep-alive or kBad, Header() still holds the header just read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "proto/byte_buffer.h"

namespace veltroy::proto {

enum class EDecode { kNeedMore, kHeader, kFrame, kKeepAlive, kBad };

struct FrameHeaderFields {
  uint32_t id = 0;
  uint16_t count = 0, index = 0, length = 0;
};
FrameHeaderFields ReadFrameHeader(const uint8_t* p);

class CFrameDecoder {
 public:
  // Largest frame accepted for ids other than 0 (the opening frame may always
  // be up to 65535 bytes long).
  void SetMaxFrameLength(uint16_t n) { m_nMaxLength = n; }
  uint16_t MaxFrameLength() const { return m_nMaxLength; }

  // Where the next bytes go; empty while kHeader waits for BeginBody (or
  // after kBad).
  std::span<uint8_t> Buffer();
  // n bytes were written into Buffer().
  EDecode Commit(size_t n);
  // After kHeader: checks the announced length against the limits and
  // allocates the frame. kNeedMore, or kBad (too long, too short, no memory).
  EDecode BeginBody();
  // A header announcing a body is complete and BeginBody has not run yet.
  bool AwaitsBody() const { return m_bHeaderDone && !m_frame; }
  // Push form: consumes bytes up to the first event; *pUsed receives how
  // many were taken. A header's length is checked as soon as it is in
  // (kBad), and kHeader means the body has begun.
  EDecode Feed(const uint8_t* p, size_t n, size_t* pUsed);

  // The frame completed by the last kFrame.
  ByteBuffer TakeFrame() { return std::move(m_done); }
  FrameHeaderFields Header() const { return ReadFrameHeader(m_header.data()); }
  const std::string& Error() const { return m_strError; }
  // Bytes of the frame under way (0 between frames), header included.
  size_t Pending() const { return m_nOffset; }

 private:
  EDecode Bad(std::string strWhy);
  void Reset();

  std::array<uint8_t, 10> m_header{};
  size_t m_nOffset = 0;  // bytes of the current frame so far, header included
  ByteBuffer m_frame;    // the frame being filled; empty while in the header
  ByteBuffer m_done;
  bool m_bHeaderDone = false;
  bool m_bBad = false;
  uint16_t m_nMaxLength = 65535;
  std::string m_strError;
};

}  // namespace veltroy::proto
