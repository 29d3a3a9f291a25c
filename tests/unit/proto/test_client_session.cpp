// The installer's protocol session with no socket: bytes in, events out,
// frames to write. The socket tests (tests/unit/net) show the same rules
// through the pump; these show what the session does on its own: that any
// cut of the input gives the same events, that the output is taken one
// frame at a time across short writes, that a closed connection is touched
// no more, and that large blocks are backed as its owner asked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/wire.h"
#include "proto/client_session.h"
#include "proto/control.h"
#include "proto/envelope.h"

namespace veltroy::proto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint32_t id, uint16_t count, uint16_t index, const Bytes& body) {
  Bytes f(10 + body.size());
  PutFrameHeader(f.data(), id, count, index, static_cast<uint16_t>(f.size()));
  if (!body.empty()) std::memcpy(f.data() + 10, body.data(), body.size());
  return f;
}

Bytes Opening(uint8_t type, size_t length, uint16_t maxFrame = 4096) {
  Bytes f(length, 0);
  PutFrameHeader(f.data(), 0, 1, 0, static_cast<uint16_t>(length));
  if (length >= 14) {
    wire::PutU16(f.data() + 10, static_cast<uint16_t>(length - 10));
    f[12] = 1;
    f[13] = type;
  }
  if (length >= 16) wire::PutU16(f.data() + 14, maxFrame);
  return f;
}

// An uncompressed, clear message in frames of at most frameSize bytes.
Bytes Message(uint32_t id, uint32_t kind, const Bytes& payload, size_t frameSize = 4096) {
  Bytes m(18);
  PutMsgHeader(m.data(), {0, 0, kind, id, static_cast<uint32_t>(18 + payload.size()),
                          static_cast<uint32_t>(18 + payload.size())});
  m.insert(m.end(), payload.begin(), payload.end());
  const size_t piece = frameSize - 10, n = (m.size() - 1) / piece + 1;
  Bytes all;
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i * piece, len = std::min(piece, m.size() - from);
    const Bytes f = Frame(id, static_cast<uint16_t>(n), static_cast<uint16_t>(i),
                          Bytes(m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(from + len)));
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

Bytes Status(uint32_t msgId, uint16_t code) {
  Bytes body(6);
  wire::PutU32(body.data(), msgId);
  wire::PutU16(body.data() + 4, code);
  return Frame(wire::kStatusFrameId, 1, 0, body);
}

Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Every event as a line of text, in order.
class CRecorder : public IClientEvents {
 public:
  std::vector<std::string> events;
  std::vector<Bytes> msgs;
  bool bLive = true;
  bool bStayLive = false;  // a pump that does not close on OnBroken
  bool bCloseOnArrival = false;

  bool Live() const override { return bLive; }
  void OnOutput() override { ++nOutputs; }
  void OnBroken(int nCode) override {
    events.push_back("broken " + std::to_string(nCode));
    bLive = bStayLive;
  }
  void OnReady() override { events.push_back("ready"); }
  void OnOpeningRefused(int nCode) override { events.push_back("refused " + std::to_string(nCode)); }
  bool OnMsg(ByteBuffer& b, uint32_t nKind, uint32_t nMsgId) override {
    events.push_back("msg " + std::to_string(nMsgId) + " kind " + std::to_string(nKind));
    msgs.emplace_back(b.data(), b.data() + b.size());
    b.reset();
    return true;
  }
  void OnRequestStatus(uint32_t nMsgId, uint32_t, uint16_t nCode) override {
    events.push_back("status " + std::to_string(nMsgId) + " " + std::to_string(nCode));
  }
  void OnFrameSent(uint32_t nId, uint16_t, uint16_t nIndex, uint16_t nLength) override {
    events.push_back("sent " + std::to_string(nId) + "/" + std::to_string(nIndex) + " " + std::to_string(nLength));
  }
  void OnFrameArrived(uint32_t nId, uint16_t, uint16_t nIndex, uint16_t) override {
    events.push_back("arrived " + std::to_string(nId) + "/" + std::to_string(nIndex));
    if (bCloseOnArrival) bLive = false;
  }
  int nOutputs = 0;
};

// Everything the session has to write, in writes of at most `piece` bytes.
Bytes Drain(CClientSession& s, size_t piece = SIZE_MAX) {
  Bytes out;
  for (std::span<const uint8_t> o = s.Output(); !o.empty(); o = s.Output()) {
    const size_t n = std::min(piece, o.size());
    out.insert(out.end(), o.begin(), o.begin() + static_cast<long>(n));
    s.Written(n);
  }
  return out;
}

TEST(ClientSession, AnyCutOfTheInputGivesTheSameEvents) {
  const Bytes payload(9000, 0x5A);
  const Bytes stream = Cat({Opening(2, 88, 4096), Frame(3, 1, 0, {1, 2}),  // ignored at any time
                            Message(0x10000, 51000, payload), Status(0x10001, 7)});
  const std::vector<std::string> expected = {"ready",           "arrived 65536/0",      "arrived 65536/1",
                                             "arrived 65536/2", "msg 65536 kind 51000", "status 65537 7"};
  for (size_t piece : {size_t{1}, size_t{9}, size_t{10}, size_t{4095}, stream.size()}) {
    SCOPED_TRACE(piece);
    CRecorder e;
    CClientSession s(e);
    const uint8_t req[12] = {1};
    ASSERT_TRUE(s.SendMsg(req, sizeof req, 51000, 0x10000, 2));
    ASSERT_TRUE(s.SendMsg(req, sizeof req, 51000, 0x10001, 2));
    Drain(s);
    e.events.clear();
    for (size_t off = 0; off < stream.size(); off += piece)
      s.Feed(stream.data() + off, std::min(piece, stream.size() - off));
    EXPECT_EQ(e.events, expected);
    ASSERT_EQ(e.msgs.size(), 1u);
    EXPECT_EQ(e.msgs[0], payload);
    EXPECT_EQ(s.MaxFrameLength(), 4096);
    EXPECT_FALSE(s.IsRequestOpen(0x10000));
    EXPECT_FALSE(s.IsRequestOpen(0x10001));
  }
}

TEST(ClientSession, OpeningFramesRefusedWithTheirCodeThenBroken) {
  struct Case {
    const char* what;
    Bytes frame;
    int code;
  };
  Bytes badVersion = Opening(2, 88);
  badVersion[12] = 2;
  Bytes badBodyLength = Opening(2, 88);
  badBodyLength[10] = 1;
  const std::vector<Case> cases = {
      {"control number not 0", Frame(5, 1, 0, Bytes(78)), 4403},
      {"shorter than 14", Opening(2, 12), 4404},
      {"version", badVersion, 4405},
      {"body length", badBodyLength, 4406},
      {"refused, 100 bytes", Opening(0, 100), 4407},
      {"accepted, 87 bytes", Opening(2, 87), 4408},
      {"type 1", Opening(1, 88), 4409},
      {"refused, 274 bytes", Opening(0, 274), 4410},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRecorder e;
    e.bStayLive = true;  // the session itself stops reading
    CClientSession s(e);
    // What follows the refused frame is never looked at.
    const Bytes stream = Cat({c.frame, Opening(2, 88)});
    s.Feed(stream.data(), stream.size());
    EXPECT_EQ(e.events, (std::vector<std::string>{"refused " + std::to_string(c.code), "broken 0"}));
    EXPECT_FALSE(s.LinkReady());
    EXPECT_TRUE(s.Broken());
  }
}

TEST(ClientSession, OutputIsOneFrameAtATimeAcrossShortWrites) {
  CRecorder e;
  CClientSession s(e);
  s.MarkLinkReady();
  ASSERT_TRUE(s.SetFrameSize(2, 1024));
  // The 40-byte frame of a 12-byte request on priority 2, kind 51000.
  const uint8_t req[12] = {1, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(s.SendMsg(req, sizeof req, 51000, 0x10001, 2));
  EXPECT_EQ(e.nOutputs, 1);
  const Bytes first = {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x38, 0xC7,
                       0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00};
  Bytes expected = first;
  expected.insert(expected.end(), req, req + sizeof req);

  // A second request of two frames (noise: not compressed); halfway
  // through its first frame a status is queued: it goes right after that
  // frame, before the second.
  Bytes big(2000);
  uint32_t x = 1;
  for (uint8_t& c : big) c = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  ASSERT_TRUE(s.SendMsg(big.data(), static_cast<uint32_t>(big.size()), 7, 0x10002, 2));
  Bytes out;
  for (size_t piece : {size_t{25}, size_t{15}}) {  // the first request in two writes
    const std::span<const uint8_t> o = s.Output();
    ASSERT_GE(o.size(), piece);
    out.insert(out.end(), o.begin(), o.begin() + static_cast<long>(piece));
    s.Written(piece);
  }
  ASSERT_EQ(out, expected);
  ASSERT_EQ(s.Output().size(), 1024u);
  s.Written(100);
  ASSERT_TRUE(s.SendStatus(0x80010000, 4));
  EXPECT_EQ(s.Output().size(), 924u);  // the rest of the same frame
  s.Written(924);
  const std::span<const uint8_t> o = s.Output();
  ASSERT_EQ(o.size(), 16u);
  EXPECT_EQ(wire::GetU32(o.data()), wire::kStatusFrameId);
  s.Written(16);
  EXPECT_EQ(Drain(s, 7).size(), 2018u - 1014 + 10);
  EXPECT_FALSE(s.HasOutput());
  EXPECT_EQ(e.events, (std::vector<std::string>{"sent 65537/0 40", "sent 65538/0 1024", "sent 65538/1 1014"}));
}

TEST(ClientSession, AClosedConnectionIsTouchedNoMore) {
  CRecorder e;
  e.bCloseOnArrival = true;
  CClientSession s(e);
  s.MarkLinkReady();
  const uint8_t req[12] = {1};
  ASSERT_TRUE(s.SendMsg(req, sizeof req, 51000, 0x10000, 2));
  Drain(s);
  const Bytes stream = Cat({Message(0x10000, 51000, {1, 2, 3}), Message(0x10000, 51000, {4})});
  s.Feed(stream.data(), stream.size());
  // The event closed it on the first frame: no message, and the second
  // frame was not read.
  EXPECT_EQ(e.events, (std::vector<std::string>{"sent 65536/0 40", "arrived 65536/0"}));
}

std::vector<size_t> g_backed;
void RecordBacking(void*, size_t n) { g_backed.push_back(n); }

TEST(ClientSession, LargeBlocksAreBackedAsTheOwnerAsked) {
  for (const bool bBacked : {false, true}) {
    SCOPED_TRACE(bBacked);
    g_backed.clear();
    CRecorder e;
    ClientSessionOptions options;
    if (bBacked) options.fnLargeBlockBacking = &RecordBacking;
    CClientSession s(e, std::move(options));
    s.MarkLinkReady();
    const uint8_t req[12] = {1};
    ASSERT_TRUE(s.SendMsg(req, sizeof req, 51000, 0x10000, 2));
    ASSERT_TRUE(s.SendMsg(req, sizeof req, 51000, 0x10001, 2));
    Drain(s);
    const Bytes large(ByteBuffer::kPrefaultBytes, 0x33), small(1000, 0x44);
    const Bytes stream = Cat({Message(0x10000, 1, large, 65535), Message(0x10001, 1, small)});
    s.Feed(stream.data(), stream.size());
    ASSERT_EQ(e.msgs.size(), 2u);
    EXPECT_EQ(e.msgs[0], large);
    EXPECT_EQ(g_backed, bBacked ? std::vector<size_t>{large.size()} : std::vector<size_t>{});
  }
}

}  // namespace
}  // namespace veltroy::proto
