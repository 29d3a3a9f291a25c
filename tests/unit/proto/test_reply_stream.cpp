// Replies decoded as their frames arrive: the same bytes and the same
// refusals as the whole-message envelope, whatever the frames' sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/gzip.h"
#include "msg/lzo.h"
#include "msg/wire.h"
#include "proto/envelope.h"
#include "proto/reply_stream.h"

namespace veltroy::proto {
namespace {

using Bytes = std::vector<uint8_t>;
using R = CReplyStream::Result;

constexpr uint32_t kId = 0x10007;

Bytes Text(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>("stream the reply to disk "[i % 25] + (i / 1000) % 3);
  return v;
}

// An encoded message (MsgHeader, stored payload) of body with the given
// compression, enciphered when pCipher is given.
Bytes Encode(const Bytes& body, uint8_t compression, const CipherKey* pCipher) {
  Bytes stored;
  if (compression == wire::kCompressGzip) {
    stored.resize(2 * body.size());
    int32_t n = static_cast<int32_t>(stored.size());
    EXPECT_EQ(GzipCompress(body.data(), static_cast<int32_t>(body.size()), stored.data(), n), 0);
    stored.resize(static_cast<size_t>(n));
  } else if (compression == wire::kCompressLzo) {
    stored.resize(LzoCompressBound(body.size()));
    stored.resize(LzoCompress(body.data(), body.size(), stored.data(), stored.size()));
  } else {
    stored = body;
  }
  if (pCipher) EncipherPayload(stored.data(), stored.size(), *pCipher);
  Bytes m(wire::kMsgHeaderSize + stored.size());
  MsgHeaderFields h;
  h.compression = compression;
  h.cipher = pCipher ? 1 : 0;
  h.kind = 51000;
  h.msgId = kId;
  h.fullLength = static_cast<uint32_t>(body.size() + wire::kMsgHeaderSize);
  h.storedLength = static_cast<uint32_t>(m.size());
  PutMsgHeader(m.data(), h);
  std::memcpy(m.data() + wire::kMsgHeaderSize, stored.data(), stored.size());
  return m;
}

// Streams m in pieces of nPiece bytes (the first piece holds the header).
R Stream(Bytes m, size_t nPiece, const CipherKey& cipher, Bytes& out, uint32_t nMaxHeld = 1 << 20,
         size_t nFedLimit = SIZE_MAX) {
  out.clear();
  CReplyStream s(cipher, nMaxHeld);
  auto sink = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  };
  R r = s.Begin(m.data(), m.size(), kId, nullptr);
  if (r != R::kOk) return r;
  const size_t end = std::min(m.size(), nFedLimit);
  for (size_t off = wire::kMsgHeaderSize; off < end; off += nPiece) {
    r = s.Feed(m.data() + off, std::min(nPiece, end - off), sink, nullptr);
    if (r != R::kOk) return r;
  }
  return s.End(sink, nullptr);
}

TEST(ReplyStream, EveryCompressionWithAndWithoutTheCipherInAnyFrameSize) {
  const CipherKey cipher{{1, 2, 3, 4}, MakeCipherTables(DefaultCipherTables())};
  const Bytes body = Text(100003);
  for (uint8_t compression : {wire::kCompressNone, wire::kCompressLzo, wire::kCompressGzip}) {
    for (const CipherKey* pCipher : {static_cast<const CipherKey*>(nullptr), &cipher}) {
      const Bytes m = Encode(body, compression, pCipher);
      // The whole decoder on the same bytes, for reference.
      Bytes copy = m;
      ByteBuffer whole;
      uint32_t kind = 0;
      ASSERT_TRUE(DecodeEnvelope(copy.data(), copy.size(), kId, cipher, 1 << 20, whole, kind, nullptr));
      for (size_t piece : {size_t{1}, size_t{13}, size_t{4086}, m.size()}) {
        Bytes out;
        ASSERT_EQ(Stream(m, piece, cipher, out), R::kOk) << int(compression) << " " << piece;
        EXPECT_EQ(out, body) << int(compression) << " cipher " << (pCipher != nullptr) << " piece " << piece;
      }
    }
  }
}

TEST(ReplyStream, RefusesWhatTheWholeDecoderRefuses) {
  const CipherKey none;
  const Bytes body = Text(5000);
  Bytes out;
  // Frames that stop short of the stored length, or go past it.
  Bytes m = Encode(body, wire::kCompressNone, nullptr);
  EXPECT_EQ(Stream(m, 100, none, out, 1 << 20, m.size() - 1), R::kBad);
  Bytes longer = m;
  longer.push_back(0);
  EXPECT_EQ(Stream(longer, 100, none, out), R::kBad);
  // A byte changed inside gzip data.
  Bytes gz = Encode(body, wire::kCompressGzip, nullptr);
  gz[gz.size() / 2] ^= 0x20;
  EXPECT_EQ(Stream(gz, 100, none, out), R::kBad);
  // An enciphered message without the tables, and an id of another message.
  const CipherKey cipher{{1}, MakeCipherTables(DefaultCipherTables())};
  EXPECT_EQ(Stream(Encode(body, wire::kCompressNone, &cipher), 100, none, out), R::kBad);
  Bytes other = m;
  wire::PutU32(other.data() + wire::kMsgIdOff, kId + 1);
  EXPECT_EQ(Stream(other, 100, none, out), R::kBad);
  // LZO is held, but never beyond its bound.
  EXPECT_EQ(Stream(Encode(body, wire::kCompressLzo, nullptr), 100, none, out, 1000), R::kBad);
}

// Sizes a hostile peer may put in a header: refused on the header alone,
// before a block is allocated for them, by the stream and the whole-message
// envelope alike (the reason says which check refused).
TEST(ReplyStream, HostileLengthsAreRefusedBeforeAnythingIsAllocated) {
  const CipherKey none{};
  struct Case {
    uint8_t compression;
    uint32_t nStored, nFull;  // payload bytes stored, and decoded as the header says
    const char* pszWhy;
  } cases[] = {
      // A few bytes that claim to decode to 256 MiB.
      {wire::kCompressLzo, 40, 256u << 20, "payload length out of range for its stored length"},
      {wire::kCompressGzip, 40, 256u << 20, "payload length out of range for its stored length"},
      // LZO decodes only whole: never held beyond its bound.
      {wire::kCompressLzo, kMaxLzoPayload + 1, 1000, "LZO message too large to hold"},
  };
  for (const Case& c : cases) {
    Bytes m(wire::kMsgHeaderSize + c.nStored, 0);
    MsgHeaderFields h;
    h.compression = c.compression;
    h.kind = 51000;
    h.msgId = kId;
    h.fullLength = c.nFull + wire::kMsgHeaderSize;
    h.storedLength = static_cast<uint32_t>(m.size());
    PutMsgHeader(m.data(), h);
    // The LZO prefix and the gzip trailer agree with the header: only the
    // bound can refuse.
    wire::PutU32(m.data() + wire::kMsgHeaderSize, c.nFull);
    wire::PutU32(m.data() + m.size() - 4, c.nFull);
    ByteBuffer out;
    uint32_t nKind = 0;
    std::string why;
    EXPECT_FALSE(DecodeEnvelope(m.data(), m.size(), kId, none, 256u << 20, out, nKind, &why));
    EXPECT_EQ(why, c.pszWhy) << c.nStored;
    EXPECT_FALSE(out);
    CReplyStream s(none, kMaxLzoPayload);
    why.clear();
    if (c.compression == wire::kCompressLzo) {
      EXPECT_EQ(s.Begin(m.data(), m.size(), kId, &why), R::kBad);
      EXPECT_TRUE(why == c.pszWhy || why == "LZO message too large to hold") << why;
    }
  }
}

TEST(ReplyStream, TheReceiverCanRefuseTheRest) {
  const Bytes m = Encode(Text(9000), wire::kCompressNone, nullptr);
  CReplyStream s(CipherKey{}, 0);
  ASSERT_EQ(s.Begin(m.data(), m.size(), kId, nullptr), R::kOk);
  EXPECT_EQ(s.PayloadLength(), 9000u);
  Bytes copy = m;
  EXPECT_EQ(s.Feed(
                copy.data() + wire::kMsgHeaderSize, 100, [](const uint8_t*, size_t) { return false; }, nullptr),
            R::kRefused);
  EXPECT_EQ(s.End([](const uint8_t*, size_t) { return true; }, nullptr), R::kBad);

  // Enciphered, the refused bytes come out a few frames later (or at End),
  // and nothing after them.
  const CipherKey cipher{{5}, MakeCipherTables(DefaultCipherTables())};
  for (size_t nBody : {size_t{9000}, size_t{3u << 20}}) {
    const Bytes e = Encode(Text(nBody), wire::kCompressNone, &cipher);
    CReplyStream es(cipher, 0);
    ASSERT_EQ(es.Begin(e.data(), e.size(), kId, nullptr), R::kOk);
    size_t nCalls = 0;
    auto refuse = [&](const uint8_t*, size_t) { return ++nCalls > 1; };  // the first bytes refused
    R r = R::kOk;
    for (size_t off = wire::kMsgHeaderSize; off < e.size() && r == R::kOk; off += 65000)
      r = es.Feed(e.data() + off, std::min<size_t>(65000, e.size() - off), refuse, nullptr);
    if (r == R::kOk) r = es.End(refuse, nullptr);
    EXPECT_EQ(r, R::kRefused) << nBody;
    EXPECT_EQ(nCalls, 1u) << nBody;
  }
}

// Enciphered messages whose frames are deciphered split among the work pool
// (CDecipherStream): the same bytes for every compression and piece size,
// blocks straddling the pieces, whatever the payload's length mod 8.
TEST(ReplyStream, LargeEncipheredMessagesInFrameSizedPieces) {
  const CipherKey cipher{{9, 9, 9}, MakeCipherTables(DefaultCipherTables())};
  for (size_t nBody : {size_t{20005}, size_t{1572864 + 12347}, size_t{(5u << 20) + 3}}) {
    const Bytes body = Text(nBody);
    for (uint8_t compression : {wire::kCompressNone, wire::kCompressGzip}) {
      const Bytes m = Encode(body, compression, &cipher);
      for (size_t piece : {size_t{4093}, size_t{65527}, m.size()}) {
        Bytes out;
        ASSERT_EQ(Stream(m, piece, cipher, out, 4 << 20), R::kOk) << nBody << " " << piece;
        EXPECT_TRUE(out == body) << nBody << " " << int(compression) << " piece " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace veltroy::proto
