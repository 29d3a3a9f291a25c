// The message layer: the envelope of what we send, and what becomes of each
// arriving frame (reassembly, decoding, books, status frames).

#include <gtest/gtest.h>

#include "app/build_config.h"
#include "msg/cipher.h"
#include "msg/gzip.h"
#include "msg/lzo.h"
#include "support_net.h"

namespace veltroy::nettest {
namespace {

// Checks a message socket in both directions: the frames a peer reads after SendMsg or CancelMsg,
// and what the socket does with frames the peer writes. Rig joins a socket pair, a poll loop and a
// TestMsgSocket; messages sent before Attach stay queued. The receive tables go through
// RunRecvCase, which opens a request, writes the case's frames and a closing marker, runs the loop
// until the marker or a break shows, then compares what the socket recorded and wrote back.
// StuckRig leaves a large frame half written, so that withdrawal can be tested in the middle of a
// message.
struct Rig {
  Rig() {
    auto [a, b] = UnixPair();
    mine = std::move(a);
    peer = std::make_unique<Peer>(b.Release());
    sock.MakeReady();
  }
  // An ASSERT that fails here returns from Attach alone: the test is marked failed but its body
  // carries on with an unattached socket.
  void Attach() { ASSERT_TRUE(sock.Attach(mine.Release())); }
  // Declared before sock, which is built from *loop; members are destroyed in reverse, so the loop
  // also outlives the socket that refers to it.
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  TestMsgSocket sock{*loop, {GetBuildConstants().cipherKey, MakeCipherTables(DefaultCipherTables())}};
  // Our end of the pair, owned here until Attach releases it to the socket. Socket options must be
  // set through it before that.
  Fd mine;
  std::unique_ptr<Peer> peer;
};

// The frame id is the first field of the frame header, four bytes read at offset 0.
uint32_t Id(const Bytes& f) { return wire::GetU32(f.data()); }

Bytes Gzip(const Bytes& in) {
  Bytes out(in.size() * 2 + 64);
  // n goes in as the room in out and comes back as the compressed length, which the resize below
  // cuts the buffer to.
  int32_t n = static_cast<int32_t>(out.size());
  EXPECT_EQ(GzipCompress(in.data(), static_cast<int32_t>(in.size()), out.data(), n), 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes Lzo(const Bytes& in) {
  // The buffer starts at the worst-case size and is cut to the length LzoCompress returns; an
  // empty result fails the check below.
  Bytes out(LzoCompressBound(in.size()));
  out.resize(LzoCompress(in.data(), in.size(), out.data(), out.size()));
  EXPECT_FALSE(out.empty());
  return out;
}

const CCipherTables kTables(DefaultCipherTables());

// Takes its argument by value and enciphers that copy in place, so the caller's bytes stay clear
// for comparison and the length does not change.
Bytes Enciphered(Bytes b) {
  const auto& key = GetBuildConstants().cipherKey;
  PayloadEncipher(b.data(), static_cast<int32_t>(b.size()), key.data(), static_cast<int32_t>(key.size()), kTables);
  return b;
}

// ---- sending ---------------------------------------------------------------

TEST(SendMsg, TheFortyByteFrame) {
  Rig rig;
  rig.Attach();
  const Bytes payload = {0x01, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(rig.sock.SendMsg(payload.data(), 12, 51000, 0x10001, 2, false, false, false));
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
  // The numbers add up as 10 bytes of frame header, 18 of message header and 12 of payload: 40,
  // the 0x28 in the length field. Kind 51000 is 0xC738, written low byte first as 38 C7. Full and
  // stored length are both 0x1E, 30, because they count the message header and nothing was
  // compressed.
  const Bytes want = {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x28, 0x00,  // FrameHeader
                      0x00, 0x00, 0x38, 0xC7, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1E, 0x00, 0x00, 0x00,  //
                      0x1E, 0x00, 0x00, 0x00,                                                              // MsgHeader
                      0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(rig.peer->received(), std::vector<Bytes>{want});
  EXPECT_TRUE(rig.sock.IsRequestOpen(0x10001));
}

TEST(SendMsg, CompressionOnlyWhenSmaller) {
  struct Case {
    const char* name;
    Bytes payload;
    uint8_t compression;
  };
  // The value 2 marks gzip. The 127-byte case would shrink well but stays as it is, so length
  // alone rules it out; the 200 noise bytes are long enough to try and are sent plain because gzip
  // gains nothing.
  const Case cases[] = {
      {"100 bytes: too short to try", Bytes(100, 'a'), 0},
      {"127 repeated bytes: too short to try", Bytes(127, 'a'), 0},
      {"1000 repeated bytes", Bytes(1000, 'a'), 2},
      {"200 bytes gzip cannot shrink", Noise(200), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool encipher : {false, true}) {
      Rig rig;
      rig.Attach();
      ASSERT_TRUE(rig.sock.SendMsg(c.payload.data(), static_cast<uint32_t>(c.payload.size()), 5, 0x10001, 2, false,
                                   false, encipher));
      ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
      const Bytes& f = rig.peer->received()[0];
      // The message header follows the 10-byte frame header: compression at 0, cipher at 1, full
      // length at 10, stored length at 14. The payload therefore starts at byte 28 of the frame.
      const uint8_t* m = f.data() + 10;
      EXPECT_EQ(m[0], c.compression);
      EXPECT_EQ(m[1], encipher ? 1 : 0);
      EXPECT_EQ(wire::GetU32(m + 10), c.payload.size() + 18);
      const uint32_t stored = wire::GetU32(m + 14);
      // Stored length counts the 18-byte message header but not the 10-byte frame header, so a
      // one-frame message is stored + 10 bytes long.
      EXPECT_EQ(stored + 10, f.size());
      Bytes body(f.begin() + 28, f.end());
      // Undone in the reverse order of sending: the payload is compressed first and enciphered
      // afterwards, so it has to be deciphered before it can be decompressed or compared.
      if (encipher) {
        const auto& key = GetBuildConstants().cipherKey;
        PayloadDecipher(body.data(), static_cast<int32_t>(body.size()), key.data(), 16, kTables);
      }
      if (c.compression == 0) {
        EXPECT_EQ(stored, c.payload.size() + 18);
        EXPECT_EQ(body, c.payload);
      } else {
        EXPECT_LT(stored, c.payload.size() + 18);
        Bytes out(c.payload.size());
        int32_t n = static_cast<int32_t>(out.size());
        ASSERT_EQ(GzipDecompress(body.data(), static_cast<int32_t>(body.size()), out.data(), n), 0);
        EXPECT_EQ(out, c.payload);
      }
    }
  }
}

TEST(SendMsg, Refusals) {
  struct Case {
    const char* name;
    uint32_t id;
    int priority;
    bool cancelQueued, cancelInTransit, ok;
  };
  // A request id must be at least 0x10000 with bits 30 and 31 clear, and a priority lies in 0 to
  // 4. The cancel flags are refused on priorities 1 and 4 here and accepted on priority 0.
  const Case cases[] = {
      {"id 0xFFFF", 0xFFFF, 2, false, false, false},
      {"id 0x10000", 0x10000, 2, false, false, true},
      {"bit 30", 0x40010000, 2, false, false, false},
      {"bit 31", 0x80010000, 2, false, false, false},
      {"priority 5", 0x10001, 5, false, false, false},
      {"priority -1", 0x10001, -1, false, false, false},
      {"priority 1 with cancelQueued", 0x10001, 1, true, false, false},
      {"priority 4 with cancelInTransit", 0x10001, 4, false, true, false},
      {"priority 0 with both", 0x10001, 0, true, true, true},
  };
  const Bytes payload = Noise(12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = MakePollLoop();
    TestMsgSocket sock(*loop);
    EXPECT_EQ(sock.SendMsg(payload.data(), 12, 1, c.id, c.priority, c.cancelQueued, c.cancelInTransit), c.ok);
    // A refused SendMsg must leave no trace: the id is open exactly when the call succeeded, even
    // though this socket is not attached and nothing has been written.
    EXPECT_EQ(sock.IsRequestOpen(c.id), c.ok);
  }
  auto loop = MakePollLoop();
  TestMsgSocket sock(*loop);
  // An empty message is refused, which matches the receiving side, where a full length of 18, a
  // header with no payload, breaks the connection.
  EXPECT_FALSE(sock.SendMsg(nullptr, 0, 1, 0x10001, 2));
  // More than 65535 frames: 65535 one-byte frames hold 65535 bytes at most.
  ASSERT_TRUE(sock.SetFrameSize(1, 11));
  // With the 18-byte message header these 65518 bytes make 65536, one more than the frames can
  // carry. One byte less makes exactly 65535 and is accepted below. Noise keeps compression from
  // shrinking the message under the limit.
  const Bytes big = Noise(65535 - 18 + 1);
  EXPECT_FALSE(sock.SendMsg(big.data(), static_cast<uint32_t>(big.size()), 1, 0x10002, 1));
  EXPECT_TRUE(sock.SendMsg(big.data(), static_cast<uint32_t>(big.size() - 1), 1, 0x10003, 1));
}

// ---- receiving -------------------------------------------------------------

constexpr uint32_t kReq = 0x10001;          // our request
// Bit 31 marks ids given out by the server and bit 30 marks notices, so a server notice has both
// set and our own requests have neither.
constexpr uint32_t kSrvReq = 0x80010001;    // a server request
constexpr uint32_t kNotice = 0xC0010001;    // a server notice
constexpr uint32_t kMarkerId = 0xC00FFFFF;  // shows that the frames before it were handled
constexpr uint32_t kMarkerKind = 0xFEED;

// A one-frame server notice with a kind of its own, so that RunRecvCase can tell it from the
// messages under test.
Bytes Marker() { return Frame(kMarkerId, 1, 0, Encoded({.kind = kMarkerKind, .msgId = kMarkerId}, Bytes{0xEE})); }

std::vector<Bytes> Frames(uint32_t id, const Bytes& payload, MsgFields f = {}, size_t frameSize = 1024) {
  // A case that sets msgId keeps it, which is how a header that disagrees with its frame id is
  // made; zero means use the frame id.
  f.msgId = f.msgId ? f.msgId : id;
  return Split(id, Encoded(f, payload), frameSize);
}

std::vector<Bytes> Pick(const std::vector<Bytes>& frames, std::initializer_list<size_t> which) {
  std::vector<Bytes> out;
  for (size_t i : which) out.push_back(frames[i]);
  return out;
}

Bytes WithCount(Bytes f, uint16_t count) {
  // The frame count sits at offset 4, behind the four-byte id. The frame is otherwise untouched,
  // so its index and length stay valid.
  wire::PutU16(f.data() + 4, count);
  return f;
}

// One row of a receive table. Input frames are written in order. When breaks is set, the statuses
// and the held bytes are not compared, since the connection is gone; the delivered messages and
// the recorded status calls still are.
struct RecvCase {
  const char* name;
  std::vector<Bytes> input;
  std::vector<Bytes> msgs;      // payloads delivered, in order
  std::vector<Bytes> statuses;  // frames the socket writes back
  bool breaks = false;
  std::set<uint32_t> refused = {};
  // What the socket's message handler answers: false means the message was delivered but not
  // taken, and the socket then writes status 4.
  bool msgResult = true;
  std::vector<std::pair<uint32_t, uint16_t>> requestStatus = {};
  std::vector<std::pair<uint32_t, uint16_t>> serverRequestStatus = {};
};

void RunRecvCase(const RecvCase& c) {
  SCOPED_TRACE(c.name);
  Rig rig;
  rig.sock.refusedKinds = c.refused;
  rig.sock.msgResult = c.msgResult;
  const Bytes req = Noise(12);
  ASSERT_TRUE(rig.sock.SendMsg(req.data(), 12, 7, kReq, 2));  // queued: not attached yet
  rig.Attach();
  rig.sock.OnSend(0);
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
  // Drops the request's own frame, so that everything collected from here on is a reply to the
  // case's input.
  rig.peer->received().clear();

  for (const auto& f : c.input) rig.peer->Write(f);
  rig.peer->Write(Marker());
  auto markerSeen = [&] {
    for (const auto& m : rig.sock.msgs)
      if (m.kind == kMarkerKind) return true;
    return false;
  };
  // A case ends in one of two ways: the marker is delivered, which proves the frames before it
  // were handled, or the connection breaks and the marker never comes.
  ASSERT_TRUE(WaitFor(*rig.loop, [&] { return markerSeen() || !rig.sock.broken.empty(); }));
  std::vector<Bytes> statuses;
  if (!c.breaks) {
    // With msgResult false the marker is refused as well and draws a status of its own, hence one
    // frame more. The result is not checked here because a missing frame shows in the comparison
    // below.
    rig.peer->WaitFrames(*rig.loop, c.statuses.size() + (c.msgResult ? 0 : 1));
    // A few more rounds give an unexpected extra status time to arrive; without them the
    // comparison could pass too early.
    RunRounds(*rig.loop, 5);
    rig.peer->Collect();
    // A status frame's body begins at byte 10 with the id it speaks of, followed by a two-byte
    // code. Statuses about the marker are left out.
    for (const auto& f : rig.peer->received())
      if (wire::GetU32(f.data() + 10) != kMarkerId) statuses.push_back(f);
  }
  std::vector<Bytes> msgs;
  for (const auto& m : rig.sock.msgs)
    if (m.kind != kMarkerKind) msgs.push_back(m.data);

  EXPECT_EQ(msgs, c.msgs);
  // Exactly one break with code 0, or none: a second report of the same break would fail here.
  EXPECT_EQ(rig.sock.broken, c.breaks ? std::vector<int>{0} : std::vector<int>{});
  EXPECT_EQ(rig.sock.IsOpen(), !c.breaks);
  if (!c.breaks) {
    EXPECT_EQ(statuses, c.statuses);
    // Holds for delivered, dropped and refused messages alike: whatever was held for reassembly
    // has to be given back.
    EXPECT_EQ(rig.sock.PartialBytes(), 0u);
  }
  std::vector<std::pair<uint32_t, uint16_t>> rs, srs;
  for (const auto& s : rig.sock.requestStatus) rs.emplace_back(s.id, s.code);
  for (const auto& s : rig.sock.serverRequestStatus) srs.emplace_back(s.id, s.code);
  EXPECT_EQ(rs, c.requestStatus);
  EXPECT_EQ(srs, c.serverRequestStatus);
}

TEST(Receive, Reassembly) {
  const Bytes p = Noise(2500);
  // 2500 bytes and the 18-byte header make 2518, which takes three frames of 1024.
  const auto resp = Frames(kReq, p);  // three frames
  const auto srv = Frames(kSrvReq, p);
  const auto ntc = Frames(kNotice, p);
  // The cases part what is merely dropped from what ends the connection. Frames for an id we do
  // not know are dropped, as they may belong to something already closed, while a gap in the
  // index, a changed count or a later frame of our open request without its first one breaks the
  // link.
  const RecvCase cases[] = {
      {"response in order", resp, {p}, {}},
      {"server request in order", srv, {p}, {}},
      {"server notice in order", ntc, {p}, {}},
      {"one-frame server notice", {Frame(kNotice, 1, 0, Encoded({.msgId = kNotice}, Bytes{1, 2, 3}))}, {{1, 2, 3}}, {}},
      {"index skips one", Pick(resp, {0, 2}), {}, {}, true},
      {"later frame with another count", {resp[0], WithCount(resp[1], 4)}, {}, {}, true},
      {"later frame without a first", Pick(srv, {1}), {}, {}, false},  // unknown server id: dropped
      {"response frame without a first", Pick(resp, {1}), {}, {}, true},
      {"a new first frame replaces the record", {resp[0], resp[1], resp[0], resp[1], resp[2]}, {p}, {}},
      {"unknown response is dropped", Frames(0x10009, p), {}, {}},
      {"first frame shorter than 28", {Frame(kNotice, 2, 0, Bytes(17, 0))}, {}, {}, true},
      {"client notice frame", {Frame(0x40010000, 1, 0, Encoded({.msgId = 0x40010000}, Bytes{1}))}, {}, {}, true},
  };
  for (const auto& c : cases) RunRecvCase(c);
}

TEST(Receive, Decoding) {
  const Bytes p = Bytes(3000, 'z');
  const Bytes noise = Noise(40);
  // Both helpers leave payloadSize at its default when the payload is stored uncompressed;
  // compressed cases pass the decoded length, so that the header can state it.
  auto one = [](MsgFields f, const Bytes& stored, uint32_t payloadSize = UINT32_MAX) {
    f.msgId = f.msgId ? f.msgId : kNotice;
    return std::vector<Bytes>{Frame(kNotice, 1, 0, Encoded(f, stored, payloadSize))};
  };
  auto multi = [](MsgFields f, const Bytes& stored, uint32_t payloadSize = UINT32_MAX) {
    f.msgId = f.msgId ? f.msgId : kSrvReq;
    return Split(kSrvReq, Encoded(f, stored, payloadSize), 100);
  };
  // The lengths are checked against each other before and after decoding. 40 noise bytes and the
  // header store 58, so a stored length of 57 would need a 67-byte frame where 68 arrived. A full
  // length of 18 + 41 promises one byte more than an uncompressed payload of 40 holds, and 2999 is
  // one short of what the stream decodes to.
  const RecvCase cases[] = {
      {"gzip", one({.compression = 2}, Gzip(p), 3000), {p}, {}},
      {"gzip, enciphered, in frames", multi({.compression = 2, .cipher = 1}, Enciphered(Gzip(p)), 3000), {p}, {}},
      {"lzo", one({.compression = 1}, Lzo(p), 3000), {p}, {}},
      {"enciphered copy", one({.cipher = 1}, Enciphered(noise)), {noise}, {}},
      {"fullLength 18", one({}, Bytes{}), {}, {}, true},
      {"fullLength 18 in frames", multi({.fullLength = 18}, noise), {}, {}, true},
      {"frame length differs from storedLength + 10", one({.storedLength = 57}, noise), {}, {}, true},
      {"msgId differs from the frame id", one({.msgId = kNotice + 1}, noise), {}, {}, true},
      {"storedLength above the bytes assembled", multi({.storedLength = 18 + 40 + 100}, noise), {}, {}, true},
      {"storedLength below the bytes assembled", multi({.storedLength = 18 + 20}, noise), {}, {}, true},
      {"copy longer than stored", multi({.fullLength = 18 + 41}, noise), {}, {}, true},
      {"compression 3", one({.compression = 3}, noise), {}, {}, true},
      {"cipher 2", one({.cipher = 2}, noise), {}, {}, true},
      {"gzip decoding to another length", one({.compression = 2}, Gzip(p), 2999), {}, {}, true},
      {"corrupt gzip", one({.compression = 2}, Bytes(40, 0x55), 3000), {}, {}, true},
      {"lzo with a wrong prefix", one({.compression = 1}, Lzo(p), 2999), {}, {}, true},
      {"above the message limit", one({.compression = 2}, Gzip(p), kMaxMessageLength + 1), {}, {}, true},
  };
  for (const auto& c : cases) RunRecvCase(c);
}

// The LZO prefix and the gzip trailer are enciphered with the rest of the
// payload unless they fall in the clear tail: every payload length mod 8 must
// decode, in one frame and in several.
TEST(Receive, EncipheredCompressedPayloadsOfEveryTailLength) {
  // 3000 divides by 8, so the eight lengths leave the remainders 0 to 7.
  for (size_t n = 3000; n < 3008; ++n) {
    Bytes p(n);
    // Repeats every six bytes and moves up by one every 500, so it compresses well without being
    // one single run: byte 500 is 'c' + 1, 'd'.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>("abcabd"[i % 6] + i / 500);
    for (const uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
      // Compress first, then encipher, the order SendMsg uses; the receiver undoes the two in
      // reverse.
      const Bytes stored = Enciphered(compression == 1 ? Lzo(p) : Gzip(p));
      const MsgFields f{.compression = compression, .cipher = 1};
      MsgFields one = f, multi = f;
      one.msgId = kNotice;
      multi.msgId = kSrvReq;
      const std::string name = std::to_string(n) + (compression == 1 ? " lzo" : " gzip");
      // The case keeps a bare pointer to the name, which is valid because the string lives until
      // both calls have returned.
      RunRecvCase({name.c_str(), {Frame(kNotice, 1, 0, Encoded(one, stored, static_cast<uint32_t>(n)))}, {p}, {}});
      RunRecvCase({name.c_str(), Split(kSrvReq, Encoded(multi, stored, static_cast<uint32_t>(n)), 100), {p}, {}});
    }
  }
}

TEST(Receive, RefusalsAndStatuses) {
  const Bytes p = Noise(2500);
  const auto resp = Frames(kReq, p);
  const auto srv = Frames(kSrvReq, p);
  const auto ntc = Frames(kNotice, p);
  const Bytes oneNotice = Frame(kNotice, 1, 0, Encoded({.msgId = kNotice}, Bytes{1}));
  Bytes status17 = Status(kReq, 1);
  status17.push_back(0);
  // The length field at offset 8 is raised from 16 to 17 along with the added byte, so the frame
  // itself is well formed and only its size as a status is wrong.
  wire::PutU16(status17.data() + 8, 17);
  // Status 2 answers a refused kind, status 4 a message the handler did not take. A status from
  // the peer closes our request, so response frames that follow count as unknown and are dropped.
  // A status for a server message still being received discards the part held, without a call to
  // the status handlers.
  const RecvCase cases[] = {
      {"refused response kind: status 2, its next frame a violation", resp, {}, {}, true, {7}},
      {"refused server request kind: status 2, the rest dropped", srv, {}, {Status(kSrvReq, 2)}, false, {7}},
      {"refused one-frame notice: status 2", {oneNotice}, {}, {Status(kNotice, 2)}, false, {7}},
      {"server request not taken: status 4", srv, {p}, {Status(kSrvReq, 4)}, false, {}, false},
      {"notice not taken: status 4", {oneNotice}, {{1}}, {Status(kNotice, 4)}, false, {}, false},
      {"response not taken: status 4", resp, {p}, {Status(kReq, 4)}, false, {}, false},
      {"status for our request closes it; its response is dropped",
       {Status(kReq, 9), resp[0], resp[1], resp[2]},
       {},
       {},
       false,
       {},
       true,
       {{kReq, 9}}},
      {"status mid-response discards the partial",
       {resp[0], Status(kReq, 3), resp[1], resp[2]},
       {},
       {},
       false,
       {},
       true,
       {{kReq, 3}}},
      {"status of any class bits is a status", {Status(kReq, 5, 0xC0000002)}, {}, {}, false, {}, true, {{kReq, 5}}},
      {"status for an unknown id", {Status(0x10077, 1), Status(0x80077777, 1), Status(0x40010000, 1)}, {}, {}},
      {"status for a delivered server request",
       {srv[0], srv[1], srv[2], Status(kSrvReq, 6)},
       {p},
       {},
       false,
       {},
       true,
       {},
       {{kSrvReq, 6}}},
      {"status for a server request being received", {srv[0], Status(kSrvReq, 6), srv[1], srv[2]}, {}, {}},
      {"status for a notice being received", {ntc[0], Status(kNotice, 6), ntc[1], ntc[2]}, {}, {}},
      {"status frame of 17 bytes", {status17}, {}, {}, true},
      {"status frame with index 1", {WithCount(Frame(2, 1, 1, Bytes(6, 0)), 2)}, {}, {}, true},
      {"control number 0 after the opening", {OpeningAccept()}, {}, {}, true},
      {"control number 1 with a body", {Frame(1, 1, 0, Bytes{1})}, {}, {}, true},
      {"control number 4", {Frame(4, 1, 0, Bytes{1})}, {}, {}, true},
      {"control number 0xFFFF", {Frame(0xFFFF, 1, 0, Bytes{1})}, {}, {}, true},
  };
  for (const auto& c : cases) RunRecvCase(c);
}

TEST(Receive, PartialBytesAreBounded) {
  Rig rig;
  rig.Attach();
  // Each message is 1518 bytes with its header, so the two together, 3036, would pass this bound
  // if the first one's bytes were not given back.
  rig.sock.SetPartialLimit(3000);
  const Bytes p = Noise(1500);
  // Two messages of two frames each in turn fit: the bytes come back.
  for (uint32_t id : {0x80010001u, 0x80010002u}) rig.peer->Write(Concat(Frames(id, p)));
  ASSERT_TRUE(WaitFor(*rig.loop, [&] { return rig.sock.msgs.size() == 2; }));
  EXPECT_EQ(rig.sock.PartialBytes(), 0u);
  // Interleaved first frames of three messages do not.
  std::vector<Bytes> firsts;
  for (uint32_t id : {0x80010003u, 0x80010004u, 0x80010005u}) firsts.push_back(Frames(id, p)[0]);
  rig.peer->Write(Concat(firsts));
  ASSERT_TRUE(WaitFor(*rig.loop, [&] { return !rig.sock.broken.empty(); }));
  EXPECT_EQ(rig.sock.broken, std::vector<int>{0});
  // Two first frames of 1024 bytes are held; the third would make 3072, above 3000, so it is
  // refused before it is counted.
  EXPECT_EQ(rig.sock.PartialBytes(), 2048u);
}

TEST(Receive, StreamedRepliesAreNeverHeldSoTheReassemblyBoundDoesNotApply) {
  // A bound far below the reply: whole, the reply would break the
  // connection; streamed, it arrives, in any envelope, enciphered or not.
  const Bytes p = Noise(20000);
  for (const uint8_t compression : {uint8_t{0}, uint8_t{2}}) {
    for (const uint8_t cipher : {uint8_t{0}, uint8_t{1}}) {
      SCOPED_TRACE(std::to_string(compression) + "/" + std::to_string(cipher));
      Rig rig;
      rig.sock.SetPartialLimit(3000);
      rig.sock.streamIds = {kReq};
      const Bytes req = Noise(12);
      ASSERT_TRUE(rig.sock.SendMsg(req.data(), 12, 7, kReq, 2));
      rig.Attach();
      Bytes stored = compression == 2 ? Gzip(p) : p;
      if (cipher) stored = Enciphered(stored);
      const MsgFields f{.compression = compression, .cipher = cipher, .msgId = kReq};
      rig.peer->Write(Concat(Split(kReq, Encoded(f, stored, static_cast<uint32_t>(p.size())), 4096)));
      // Also stops on a break, so that a failure shows up in the checks below at once and not as a
      // timeout.
      ASSERT_TRUE(WaitFor(*rig.loop, [&] { return !rig.sock.streamEnds.empty() || !rig.sock.broken.empty(); }));
      EXPECT_TRUE(rig.sock.broken.empty());
      EXPECT_EQ(rig.sock.streamed[kReq], p);
      // One end call with true, after all the data; the reply never appears among the whole
      // messages, and its end closes the request.
      EXPECT_EQ(rig.sock.streamEnds, (std::vector<std::pair<uint32_t, bool>>{{kReq, true}}));
      EXPECT_TRUE(rig.sock.msgs.empty());
      EXPECT_FALSE(rig.sock.IsRequestOpen(kReq));
    }
  }
}

// The request kReq sent and written, its reply to be streamed.
void RequestStreamed(Rig& rig) {
  rig.sock.streamIds = {kReq};
  const Bytes req = Noise(12);
  ASSERT_TRUE(rig.sock.SendMsg(req.data(), 12, 7, kReq, 2));
  rig.Attach();
  rig.sock.OnSend(0);
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
  // Removes the request's frame, so that the first frame seen later is the socket's answer to the
  // reply.
  rig.peer->received().clear();
}

TEST(Receive, StreamedReplyRefusedOrMalformed) {
  const Bytes p = Noise(20000);
  const auto frames = Split(kReq, Encoded({.msgId = kReq}, p), 4096);
  {
    // Refused by the receiver: status 4, the rest dropped, the link stays.
    Rig rig;
    // 5000 lies well inside the 20000-byte reply, so the refusal comes with frames still on their
    // way.
    rig.sock.streamRefuseAfter = 5000;
    RequestStreamed(rig);
    rig.peer->Write(Concat(frames));
    ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
    EXPECT_EQ(rig.peer->received().front(), Status(kReq, 4));
    RunRounds(*rig.loop, 5);
    EXPECT_TRUE(rig.sock.broken.empty());
    // A receiver that refused gets no end call. When the connection breaks instead, as in the next
    // block, it is told with false.
    EXPECT_TRUE(rig.sock.streamEnds.empty());
  }
  {
    // A frame out of order: the reply is lost with the connection.
    Rig rig;
    rig.sock.streamIds = {kReq};
    const Bytes req = Noise(12);
    ASSERT_TRUE(rig.sock.SendMsg(req.data(), 12, 7, kReq, 2));
    rig.Attach();
    rig.peer->Write(Concat({frames[0], frames[2]}));
    ASSERT_TRUE(WaitFor(*rig.loop, [&] { return !rig.sock.broken.empty(); }));
    EXPECT_EQ(rig.sock.streamEnds, (std::vector<std::pair<uint32_t, bool>>{{kReq, false}}));
  }
}

TEST(Receive, AStreamRefusedFromANestedLoopDropsItsLaterFrames) {
  // The receiver shows a box (a nested loop reads on) and then refuses.
  Rig rig;
  RequestStreamed(rig);
  rig.sock.onStreamData = [&] {
    rig.sock.onStreamData = nullptr;
    // Runs the same loop while this data call is still on the stack, so later frames of the
    // 40000-byte reply can come in before the refusal is returned.
    RunRounds(*rig.loop, 20);
    return false;
  };
  rig.peer->Write(Concat(Split(kReq, Encoded({.msgId = kReq}, Noise(40000)), 4096)));
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
  RunRounds(*rig.loop, 5);
  rig.peer->Collect();
  // One status in all: frames read by the nested loop or after it must not draw a second one.
  EXPECT_EQ(rig.peer->received(), std::vector<Bytes>{Status(kReq, 4)});
  EXPECT_TRUE(rig.sock.broken.empty());
  EXPECT_FALSE(rig.sock.IsRequestOpen(kReq));
}

TEST(Receive, ProgressForEveryMessageFrame) {
  Rig rig;
  rig.Attach();
  const auto frames = Frames(kNotice, Noise(1500));
  rig.peer->Write(Concat(frames));
  rig.peer->Write(Status(0x10077, 1));  // not a message frame
  rig.peer->Write(Marker());
  ASSERT_TRUE(WaitFor(*rig.loop, [&] { return rig.sock.msgs.size() == 2; }));
  // Two frames of the notice and one of the marker; the status between them is not reported as
  // progress.
  ASSERT_EQ(rig.sock.arrived.size(), 3u);
  EXPECT_EQ(rig.sock.arrived[1].id, kNotice);
  EXPECT_EQ(rig.sock.arrived[1].count, 2);
  EXPECT_EQ(rig.sock.arrived[1].index, 1);
  // The reported length is that of the whole frame, its header included.
  EXPECT_EQ(rig.sock.arrived[1].length, frames[1].size());
}

// ---- withdrawing -----------------------------------------------------------

// A socket whose first big frame is stuck half written.
struct StuckRig : Rig {
  StuckRig() {
    int small = 4096;
    // Has to come before Attach, which gives the descriptor away. The small buffer cannot take a
    // 65535-byte frame while the peer is not reading, so the write stops partway.
    setsockopt(mine.Get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
    Attach();
    sock.SetFrameSize(0, 65535);
    sock.SetFrameSize(2, 65535);
  }
  // With the message header 200018 bytes, at 65525 to a frame: three full frames and a fourth of
  // 3443 bytes.
  Bytes big = Noise(200000);
};

TEST(Cancel, UnsentRequestVanishes) {
  Rig rig;
  const Bytes p = Noise(12);
  ASSERT_TRUE(rig.sock.SendMsg(p.data(), 12, 1, 0x10002, 2));
  ASSERT_TRUE(rig.sock.SendMsg(p.data(), 12, 1, 0x10003, 2));
  // Nothing of this request has been written, so it leaves the queue without a status; the peer
  // later sees just the other request.
  EXPECT_TRUE(rig.sock.CancelMsg(0x10002, 0));
  EXPECT_TRUE(rig.sock.CancelMsg(0x10002, 0));  // no longer open: nothing to do
  EXPECT_FALSE(rig.sock.IsRequestOpen(0x10002));
  rig.Attach();
  rig.sock.OnSend(0);
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 1));
  RunRounds(*rig.loop, 5);
  rig.peer->Collect();
  ASSERT_EQ(rig.peer->received().size(), 1u);
  EXPECT_EQ(Id(rig.peer->received()[0]), 0x10003u);
}

TEST(Cancel, PartlySentRequestGetsAStatusAfterTheBegunFrame) {
#ifdef _WIN32
  GTEST_SKIP() << "a loopback TCP connection (Windows has no socket pairs) takes in more than a small send buffer, so "
                  "no frame stays half written";
#endif
  StuckRig rig;
  ASSERT_TRUE(rig.sock.SendMsg(rig.big.data(), static_cast<uint32_t>(rig.big.size()), 1, 0x10002, 2));
  EXPECT_TRUE(rig.sock.CancelMsg(0x10002, 7));
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 2));
  RunRounds(*rig.loop, 5);
  rig.peer->Collect();
  const auto& got = rig.peer->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Id(got[0]), 0x10002u);
  // The begun frame is finished although its request is withdrawn: the peer has part of it
  // already, and cutting it short would make it read the status as payload. The other three frames
  // are never sent.
  EXPECT_EQ(got[0].size(), 65535u);
  EXPECT_EQ(got[1], Status(0x10002, 7));
  // Its response, arriving anyway, is dropped; the connection stays up.
  rig.peer->Write(Concat(Frames(0x10002, Noise(100))));
  rig.peer->Write(Marker());
  ASSERT_TRUE(WaitFor(*rig.loop, [&] { return rig.sock.msgs.size() == 1; }));
  EXPECT_EQ(rig.sock.msgs[0].kind, kMarkerKind);
  EXPECT_TRUE(rig.sock.broken.empty());
}

TEST(Cancel, SendMsgCancelFlagsOnPriorityZero) {
#ifdef _WIN32
  GTEST_SKIP() << "a loopback TCP connection (Windows has no socket pairs) takes in more than a small send buffer, so "
                  "no frame stays half written";
#endif
  struct Case {
    const char* name;
    bool cancelQueued, cancelInTransit, closeQueuedFirst;
    std::vector<uint32_t> ids;  // frame ids written, statuses as 2
  };
  // Four times 0x10002 is the big message sent whole, in its four frames. Withdrawn in transit, it
  // leaves one frame and a status.
  const Case cases[] = {
      {"in transit: withdrawn with status 0", false, true, false, {0x10002, 2, 0x10003, 0x10004}},
      {"queued: vanishes, the one in transit goes on",
       true,
       false,
       false,
       {0x10002, 0x10002, 0x10002, 0x10002, 0x10004}},
      {"queued, already closed by a status", true, false, true, {0x10002, 0x10002, 0x10002, 0x10002, 0x10004}},
      {"both", true, true, false, {0x10002, 2, 0x10004}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StuckRig rig;
    const Bytes p = Noise(12);
    ASSERT_TRUE(rig.sock.SendMsg(rig.big.data(), static_cast<uint32_t>(rig.big.size()), 1, 0x10002, 0));
    ASSERT_TRUE(rig.sock.SendMsg(p.data(), 12, 1, 0x10003, 0));
    if (c.closeQueuedFirst) {
      // The peer closes the second request while it still waits behind the stuck one, so the
      // cancel below meets a queued message whose request is no longer open.
      rig.peer->Write(Status(0x10003, 1));
      ASSERT_TRUE(WaitFor(*rig.loop, [&] { return !rig.sock.requestStatus.empty(); }));
      rig.peer->Drain();
    }
    // The flags act on the earlier messages of this priority; the message that carries them is
    // sent and stays open in each case.
    ASSERT_TRUE(rig.sock.SendMsg(p.data(), 12, 1, 0x10004, 0, c.cancelQueued, c.cancelInTransit));
    rig.peer->WaitFrames(*rig.loop, c.ids.size());
    RunRounds(*rig.loop, 5);
    rig.peer->Collect();
    std::vector<uint32_t> ids;
    for (const auto& f : rig.peer->received()) ids.push_back(Id(f) == wire::kStatusFrameId ? 2 : Id(f));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(rig.sock.IsRequestOpen(0x10003), !c.cancelQueued && !c.closeQueuedFirst);
    EXPECT_EQ(rig.sock.IsRequestOpen(0x10002), !c.cancelInTransit);
    EXPECT_TRUE(rig.sock.IsRequestOpen(0x10004));
  }
}

}  // namespace
}  // namespace veltroy::nettest
