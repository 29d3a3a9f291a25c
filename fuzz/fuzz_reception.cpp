// The reception on hostile replies, with no dialog, socket or loop: reply
// bodies, frame notices, requests and ticks in any order. The effects must
// stay sane: a percentage within 0..100, never more files received or
// requested than listed, a stall only while something is awaited.
//
// Input: a sequence of events, each a selector byte and its fields.
//   0: a reply body (u16 length and its bytes; a list reply, say)
//   1: a frame notice (u32 id, u16 count, u16 index)
//   2: the requests the window allows, then an id to await (the list's)
//   3: the clock moves on (u16 ms) and the stall check runs
//   4: a list of up to 7 files of product 5356 (u8 count, then per file
//      u8 id, u32 transfer size), then the file replies follow as events 0
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "install/reception.h"
#include "msg/wire.h"

using namespace veltroy;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t U8() { return n ? (--n, *p++) : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
};

std::vector<uint8_t> ListOf(Reader& r) {
  const uint32_t nFiles = r.U8() % 8;
  std::vector<uint8_t> b(298 + 382 + 815 * nFiles, 0);
  wire::PutU32(b.data(), wire::kReplyList);
  wire::PutU32(b.data() + 20, 1);
  wire::PutU32(b.data() + 24, nFiles);
  wire::PutU32(b.data() + 298, 13);
  wire::PutU32(b.data() + 302, 5356);
  for (uint32_t i = 0; i < nFiles; ++i) {
    uint8_t* f = b.data() + 298 + 382 + 815 * i;
    wire::PutU32(f, 5356);
    wire::PutU32(f + wire::kFrFileId1Off, r.U8() % 4);  // duplicate keys are likely
    wire::PutU32(f + wire::kFrTransferSizeOff, r.U32());
  }
  return b;
}

void Check(bool b) {
  if (!b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CReception rx(ReceptionSettings{13, false, 5000});
  Reader r{data, size};
  uint32_t nNow = 0xFFFF0000u;  // wraps during a long input
  uint32_t nSeq = 65536;
  while (r.n > 0) {
    ReceptionEffect e;
    switch (r.U8() % 5) {
      case 0: {
        const size_t len = std::min<size_t>(r.U16(), r.n);
        // Exactly sized, so that overreads are caught; a block half the time.
        ByteBuffer block = ByteBuffer::CopyOf(r.p, len);
        const bool bBlock = len > 0 && (len & 1);
        e = rx.OnReply(block.data(), len, bBlock ? &block : nullptr, nSeq, nNow);
        r.p += len;
        r.n -= len;
        break;
      }
      case 1: {
        const uint32_t id = r.U32();
        const uint16_t count = r.U16(), index = r.U16();
        e = rx.OnFrame(id, count, index, nNow);
        break;
      }
      case 2:
        while (rx.NextDue() != nullptr) rx.MarkRequested(++nSeq, nNow);
        rx.AwaitReply(++nSeq, nNow);
        break;
      case 3:
        nNow += r.U16();
        (void)rx.Stalled(nNow);
        if (r.U8() & 1) {
          rx.StopWaiting();
          Check(!rx.Stalled(nNow));
        }
        break;
      case 4: {
        std::vector<uint8_t> list = ListOf(r);
        e = rx.OnReply(list.data(), list.size(), nullptr, nSeq, nNow);
        break;
      }
    }
    if (e.kind == ReceptionEffect::Kind::kProgress) Check(e.dPercent >= 0.0 && e.dPercent <= 100.0);
    Check(rx.FilesReceived() <= rx.Files().size());
    Check(rx.NextRequest() <= rx.Files().size());
    Check(rx.ReceivedBytes() <= uint64_t{UINT32_MAX} * rx.FilesReceived());
  }
  rx.StopWaiting();
  Check(!rx.Stalled(nNow));
  return 0;
}
