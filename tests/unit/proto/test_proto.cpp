// The protocol core's objects on their own, without sockets: what both ends
// rely on beyond what the client socket's and the server session's tests
// show through them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/wire.h"
#include "proto/control.h"
#include "proto/envelope.h"
#include "proto/frame_decoder.h"
#include "proto/reassembly.h"

namespace veltroy::proto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint32_t id, uint16_t count, uint16_t index, const Bytes& body, int lengthDelta = 0) {
  Bytes f(10 + body.size());
  PutFrameHeader(f.data(), id, count, index, static_cast<uint16_t>(f.size() + lengthDelta));
  if (!body.empty()) std::memcpy(f.data() + 10, body.data(), body.size());
  return f;
}

Bytes Cat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Outcome {
  std::vector<Bytes> frames;
  int keepAlives = 0;
  std::string error;  // empty: no violation
};

// Records one result; false once the decoder found a violation.
bool Record(CFrameDecoder& d, EDecode r, Outcome& o) {
  if (r == EDecode::kBad) {
    o.error = d.Error();
    return false;
  }
  if (r == EDecode::kKeepAlive) ++o.keepAlives;
  if (r == EDecode::kFrame) {
    const ByteBuffer f = d.TakeFrame();
    o.frames.emplace_back(f.data(), f.data() + f.size());
  }
  return true;
}

// Push form, in pieces of `piece` bytes.
Outcome Push(const Bytes& stream, size_t piece, uint16_t maxLength = 65535) {
  CFrameDecoder d;
  d.SetMaxFrameLength(maxLength);
  Outcome o;
  for (size_t off = 0; off < stream.size();) {
    size_t used = 0;
    const EDecode r = d.Feed(stream.data() + off, std::min(piece, stream.size() - off), &used);
    off += used;
    if (!Record(d, r, o)) break;
  }
  return o;
}

// Pull form, one receive of at most `piece` bytes at a time.
Outcome Pull(const Bytes& stream, size_t piece, uint16_t maxLength = 65535) {
  CFrameDecoder d;
  d.SetMaxFrameLength(maxLength);
  Outcome o;
  for (size_t off = 0;;) {
    if (d.AwaitsBody() && !Record(d, d.BeginBody(), o)) break;
    if (off == stream.size()) break;
    const std::span<uint8_t> dst = d.Buffer();
    const size_t n = std::min({dst.size(), piece, stream.size() - off});
    std::memcpy(dst.data(), stream.data() + off, n);
    off += n;
    if (!Record(d, d.Commit(n), o)) break;
  }
  return o;
}

TEST(FrameDecoder, PushAndPullAgreeInEveryPieceSize) {
  const Bytes a = Frame(0x10001, 2, 0, Bytes(300, 'a')), b = Frame(0x10001, 2, 1, Bytes(5, 'b'));
  const Bytes headerOnly = Frame(0x80010002, 1, 3, {});  // index not checked without a body
  const Bytes keepAlive = Frame(1, 1, 0, {});
  const Bytes stream = Cat({a, keepAlive, headerOnly, b, keepAlive});
  for (size_t piece : {1, 3, 10, 11, 64, 4096}) {
    SCOPED_TRACE(piece);
    for (const Outcome& o : {Push(stream, piece), Pull(stream, piece)}) {
      EXPECT_EQ(o.error, "");
      EXPECT_EQ(o.keepAlives, 2);
      EXPECT_EQ(o.frames, (std::vector<Bytes>{a, headerOnly, b}));
    }
  }
}

TEST(FrameDecoder, Violations) {
  const struct {
    const char* name;
    Bytes stream;
    uint16_t maxLength;
    const char* error;
  } cases[] = {
      {"keep-alive with count 2", Frame(1, 2, 0, {}), 65535, "malformed keep-alive"},
      {"length 9", Frame(0x10001, 1, 0, {}, -1), 65535, "frame length 9"},
      {"index not below count", Frame(0x10001, 1, 1, Bytes(4, 0)), 65535, "fragment index 1 of 1"},
      {"above the limit", Frame(0x10001, 1, 0, Bytes(5111, 0)), 5120, "frame length 5121"},
      {"at the limit", Frame(0x10001, 1, 0, Bytes(5110, 0)), 5120, ""},
      {"id 0 is exempt from the limit", Frame(0, 1, 0, Bytes(6000, 0)), 5120, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Push(c.stream, 7, c.maxLength).error, c.error);
    EXPECT_EQ(Pull(c.stream, 7, c.maxLength).error, c.error);
  }
}

ByteBuffer Buf(const Bytes& b) { return ByteBuffer::CopyOf(b.data(), b.size()); }

// An uncompressed encoded message of payload p under id.
Bytes Encoded(uint32_t id, const Bytes& p) {
  Bytes m(18);
  MsgHeaderFields h;
  h.kind = 7;
  h.msgId = id;
  h.fullLength = h.storedLength = static_cast<uint32_t>(18 + p.size());
  PutMsgHeader(m.data(), h);
  m.insert(m.end(), p.begin(), p.end());
  return m;
}

TEST(Reassembly, LimitsAndReplacement) {
  const CipherKey none;
  CReassembly r(ReassemblyLimits{SIZE_MAX, 2, 100});
  const Bytes m1 = Encoded(0x10001, Bytes(60, 'x'));
  auto first = [&](uint32_t id) { return Buf(Frame(id, 2, 0, Bytes(m1.begin(), m1.begin() + 40))); };
  ByteBuffer f = first(0x10001);
  ASSERT_TRUE(r.Start(f));
  f = first(0x10002);
  ASSERT_TRUE(r.Start(f));
  // A third message at once is one too many; a new first frame of a known
  // id replaces its record.
  std::string why;
  f = first(0x10003);
  EXPECT_FALSE(r.Start(f, &why));
  EXPECT_EQ(why, "too many messages in reassembly");
  EXPECT_TRUE(f) << "a refused frame stays with the caller";
  f = first(0x10001);
  ASSERT_TRUE(r.Start(f));
  EXPECT_EQ(r.Count(), 2u);
  // Out of order, then past the size of one message.
  f = Buf(Frame(0x10001, 2, 2, Bytes(1, 0)));
  EXPECT_FALSE(r.Append(f, &why));
  EXPECT_EQ(why, "fragment out of order");
  f = Buf(Frame(0x10001, 2, 1, Bytes(61, 0)));
  EXPECT_FALSE(r.Append(f, &why));
  EXPECT_EQ(why, "message too long");
  // The rest of the message: assembled and decoded, the record gone.
  f = Buf(Frame(0x10001, 2, 1, Bytes(m1.begin() + 40, m1.end())));
  ASSERT_TRUE(r.Append(f));
  ByteBuffer out;
  uint32_t kind = 0;
  ASSERT_TRUE(r.Assemble(0x10001, none, 1 << 20, out, kind));
  EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), Bytes(60, 'x'));
  EXPECT_EQ(kind, 7u);
  EXPECT_FALSE(r.Has(0x10001));
  EXPECT_EQ(r.Bytes(), 50u);  // the first frame of 0x10002
}

TEST(Envelope, EncodedMessagesDecodeWithAndWithoutTheCipher) {
  const CipherKey cipher{{9, 8, 7}, MakeCipherTables(DefaultCipherTables())};
  Bytes payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251 / 3);
  for (const CipherKey* pCipher : {static_cast<const CipherKey*>(nullptr), &cipher}) {
    ByteBuffer block = EncodeMessage(payload.data(), static_cast<uint32_t>(payload.size()), 51000, 0x10005, pCipher);
    ASSERT_TRUE(block);
    const MsgHeaderFields h = ReadMsgHeader(block.data());
    EXPECT_EQ(h.compression, wire::kCompressGzip);
    EXPECT_EQ(h.cipher, pCipher ? 1 : 0);
    ByteBuffer out;
    uint32_t kind = 0;
    std::string why;
    ASSERT_TRUE(DecodeEnvelope(block.data(), h.storedLength, 0x10005, cipher, 1 << 20, out, kind, &why)) << why;
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), payload);
  }
  // Enciphered, but nobody gave the tables: refused, never deciphered with
  // something else.
  ByteBuffer block = EncodeMessage(payload.data(), 200, 51000, 0x10005, &cipher);
  ByteBuffer out;
  uint32_t kind = 0;
  std::string why;
  EXPECT_FALSE(DecodeEnvelope(block.data(), ReadMsgHeader(block.data()).storedLength, 0x10005, CipherKey{}, 1 << 20,
                              out, kind, &why));
  EXPECT_EQ(why, "enciphered message, but no cipher tables");

  // Deciphered with another key, the payload does not decode: the reason
  // says the keys may differ. Unenciphered and damaged, it says only that.
  const CipherKey other{{1, 2, 3}, cipher.pTables};
  ByteBuffer foreign = EncodeMessage(payload.data(), 3000, 51000, 0x10005, &cipher);
  EXPECT_FALSE(DecodeEnvelope(foreign.data(), ReadMsgHeader(foreign.data()).storedLength, 0x10005, other, 1 << 20, out,
                              kind, &why));
  EXPECT_NE(why.find("the cipher keys of both ends may differ"), std::string::npos) << why;
  ByteBuffer damaged = EncodeMessage(payload.data(), 3000, 51000, 0x10005, nullptr);
  const uint32_t nStored = ReadMsgHeader(damaged.data()).storedLength;
  damaged.data()[nStored - 1] ^= 0xFF;  // the gzip trailer's length
  EXPECT_FALSE(DecodeEnvelope(damaged.data(), nStored, 0x10005, cipher, 1 << 20, out, kind, &why));
  EXPECT_EQ(why, "gzip payload does not decode");
}

}  // namespace
}  // namespace veltroy::proto
