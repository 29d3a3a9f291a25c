// The frame decoder of both ends fed an arbitrary byte stream, in pieces of
// a size chosen by the input, alternately through its pull form (Buffer and
// Commit, as the client socket reads) and its push form (Feed, as the server
// session reads). Every frame it hands out must be whole and consistent
// with its header, and it must never take more than it was given.
//
// Input: byte 0: piece size (1..64) and pull or push; byte 1: the largest
// frame accepted for ids other than 0 (in 256-byte steps); then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "msg/wire.h"
#include "proto/frame_decoder.h"

using namespace veltroy;
using veltroy::proto::EDecode;

namespace {

void CheckFrame(proto::CFrameDecoder& d) {
  const ByteBuffer f = d.TakeFrame();
  if (!f || f.size() < wire::kFrameHeaderSize) abort();
  const proto::FrameHeaderFields h = proto::ReadFrameHeader(f.data());
  if (h.length != f.size()) abort();
  if (h.id != 0 && h.length > d.MaxFrameLength() && h.length != wire::kFrameHeaderSize) abort();
  if (h.length > wire::kFrameHeaderSize && h.index >= h.count) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t nPiece = 1 + (data[0] >> 1) % 64;
  const bool bPull = data[0] & 1;
  proto::CFrameDecoder d;
  d.SetMaxFrameLength(static_cast<uint16_t>(wire::kFrameHeaderSize + 1 + data[1] * 256u));
  data += 2;
  size -= 2;

  size_t nOff = 0;
  while (nOff < size) {
    const size_t nAvail = std::min(nPiece, size - nOff);
    EDecode r;
    if (bPull) {
      if (d.AwaitsBody() && d.BeginBody() == EDecode::kBad) return 0;
      const std::span<uint8_t> dst = d.Buffer();
      if (dst.empty()) abort();  // only a bad decoder has nowhere to write
      const size_t n = std::min(dst.size(), nAvail);
      std::memcpy(dst.data(), data + nOff, n);
      nOff += n;
      r = d.Commit(n);
    } else {
      size_t nUsed = 0;
      r = d.Feed(data + nOff, nAvail, &nUsed);
      if (nUsed > nAvail) abort();
      nOff += nUsed;
      if (nUsed == 0 && r == EDecode::kNeedMore) abort();  // no progress
    }
    if (r == EDecode::kBad) return 0;
    if (r == EDecode::kFrame) CheckFrame(d);
  }
  return 0;
}
