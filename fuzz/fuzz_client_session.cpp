// The installer's protocol session fed an arbitrary byte stream from its
// peer, with no socket: the reader, the opening check, the books of open
// ids, reassembly, streamed replies, statuses and the send queue. Eight
// requests are open from the start; the output is drained (in pieces of a
// size from the input) between the pieces fed. What comes out must be
// consistent: every message delivered is at least one byte, a streamed reply
// never brings more than it announced and ends complete only with exactly
// that, every frame written is a whole frame as its header says.
//
// Input: byte 0: bit 0 link ready from the start (skip the opening frame),
// bit 1 stream the replies, bit 2 refuse every other message, bit 3 refuse
// kinds with an odd number; byte 1: piece size (1..256); then the stream.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "msg/wire.h"
#include "proto/client_session.h"

using namespace veltroy;

namespace {

class CEvents : public proto::IClientEvents {
 public:
  bool bLive = true, bStream = false, bRefuse = false, bRefuseOddKinds = false;
  unsigned nMsgs = 0;
  struct Stream {
    uint32_t nLength = 0;
    uint64_t nGot = 0;
  };
  std::map<uint32_t, Stream> streams;

  bool Live() const override { return bLive; }
  void OnBroken(int) override { bLive = false; }
  bool OnMsg(ByteBuffer& b, uint32_t, uint32_t) override {
    if (!b || b.empty()) abort();
    if (bRefuse && (++nMsgs & 1) == 0) return false;
    b.reset();
    return true;
  }
  bool AcceptKind(uint32_t nKind) override { return !bRefuseOddKinds || (nKind & 1) == 0; }
  bool WantStream(uint32_t) override { return bStream; }
  bool OnStreamBegin(uint32_t nMsgId, uint32_t, uint32_t nLength) override {
    streams[nMsgId] = {nLength, 0};
    return true;
  }
  bool OnStreamData(uint32_t nMsgId, const uint8_t*, size_t n) override {
    auto it = streams.find(nMsgId);
    if (it == streams.end()) abort();
    it->second.nGot += n;
    if (it->second.nGot > it->second.nLength) abort();
    return !bRefuse || it->second.nGot < 100000;
  }
  void OnStreamEnd(uint32_t nMsgId, bool bComplete) override {
    auto it = streams.find(nMsgId);
    if (it == streams.end()) abort();
    if (bComplete && it->second.nGot != it->second.nLength) abort();
    streams.erase(it);
  }
};

// Takes what the session has to write, nPiece bytes at a time; every frame
// must be as long as its header says.
void Drain(proto::CClientSession& s, const CEvents& e, size_t nPiece) {
  for (int guard = 0; guard < 4096 && e.bLive; ++guard) {
    const std::span<const uint8_t> out = s.Output();
    if (out.empty()) return;
    s.Written(std::min(nPiece, out.size()));
  }
}

void CheckFrames(proto::CClientSession& s, const CEvents& e) {
  for (int guard = 0; guard < 4096 && e.bLive; ++guard) {
    const std::span<const uint8_t> out = s.Output();
    if (out.empty()) return;
    if (out.size() < wire::kFrameHeaderSize || wire::GetU16(out.data() + wire::kFrameLengthOff) != out.size()) abort();
    s.Written(out.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  CEvents e;
  e.bStream = data[0] & 2;
  e.bRefuse = data[0] & 4;
  e.bRefuseOddKinds = data[0] & 8;
  const size_t nPiece = 1 + data[1];
  proto::CClientSession s(e);
  if (data[0] & 1) s.MarkLinkReady();
  s.SetFrameSize(2, 4096);
  const uint8_t request[12] = {1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t id = 0x10000; id < 0x10008; ++id) s.SendMsg(request, sizeof request, wire::kInstallerKind, id, 2);
  CheckFrames(s, e);
  data += 2;
  size -= 2;
  while (size > 0 && e.bLive) {
    const size_t k = std::min(size, nPiece);
    s.Feed(data, k);
    data += k;
    size -= k;
    Drain(s, e, nPiece);
  }
  return 0;
}
