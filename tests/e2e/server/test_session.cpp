// CServerSession without sockets: input fed in arbitrary pieces, output
// drained through PrepareWrite/WriteDone.
#include <gtest/gtest.h>

#include "core/release.h"
#include "core/session.h"
#include "msg/cipher.h"
#include "msg/gzip.h"
#include "msg/wire.h"
#include "platform/codepage.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

using namespace veltroy::wire;
using veltroy::server::CRelease;
using veltroy::server::CServerSession;

// Drives server sessions purely in memory: requests go in through Feed, replies come out through
// PrepareWrite and WriteDone. Encoded builds one-frame requests, Drain splits the output back into
// frames, and Open performs the opening exchange a session needs before its first request. The
// fixture builds a release with one random file, shared by the sessions of a test. A PrepareWrite
// that returns true must be answered by WriteDone before the next batch can be had. The last test
// checks UTF-8 and GBK conversion on its own.
struct Fixture {
  TempDir dir;
  std::shared_ptr<const CRelease> pRelease;
  explicit Fixture(uint16_t nFrameSize = 4096, size_t nBigFile = 100000) {
    server::ReleaseSpec spec;
    spec.groups = {13};
    spec.products = {{13, 5356}};
    server::FileSpec f;
    f.strSource = dir.Write("big.bin", Random(nBigFile, 3)).string();
    f.strDir = "$ROOT$\\";
    f.strName = "big.bin";
    f.nProductId = 5356;
    f.fileId1 = 1;
    f.fileId2 = 2;
    spec.files.push_back(f);
    server::ReleaseOptions opts;
    opts.nFrameSize = nFrameSize;
    opts.cipherKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::string strError;
    pRelease = CRelease::Build(spec, opts, strError);
    EXPECT_TRUE(pRelease) << strError;
  }
};

// Lays out a whole request in one frame: 10 bytes of frame header, 18 of message header, then the
// payload. The body is compressed first and enciphered second, so the receiver has to decipher
// before it unpacks. The 16-bit length field limits the total size.
std::vector<uint8_t> Encoded(uint32_t nMsgId, std::vector<uint8_t> body, uint8_t nCompression = 0,
                             const std::array<uint8_t, 16>* pKey = nullptr) {
  std::vector<uint8_t> payload = body;
  if (nCompression == kCompressGzip) {
    // GzipCompress takes the available room in n and leaves the packed size there. The buffer
    // therefore starts larger than the body, 464 bytes for a body of 200, and is cut back
    // afterwards.
    payload.resize(2 * body.size() + 64);
    int32_t n = static_cast<int32_t>(payload.size());
    EXPECT_EQ(GzipCompress(body.data(), static_cast<int32_t>(body.size()), payload.data(), n), 0);
    payload.resize(static_cast<size_t>(n));
  }
  static const CCipherTables kTables(DefaultCipherTables());
  if (pKey) PayloadEncipher(payload.data(), static_cast<int32_t>(payload.size()), pKey->data(), 16, kTables);
  std::vector<uint8_t> m(18, 0);
  m[0] = nCompression;
  m[1] = pKey ? 1 : 0;
  PutU32(&m[2], 51000);
  PutU32(&m[6], nMsgId);
  // One size is before packing, the next as sent, and both count the 18 header bytes. For a plain
  // 12-byte body both are 30, and the frame length below becomes 40.
  PutU32(&m[10], static_cast<uint32_t>(18 + body.size()));
  PutU32(&m[14], static_cast<uint32_t>(18 + payload.size()));
  m.insert(m.end(), payload.begin(), payload.end());
  std::vector<uint8_t> frame(10, 0);
  PutU32(&frame[0], nMsgId);
  PutU16(&frame[4], 1);
  PutU16(&frame[8], static_cast<uint16_t>(10 + m.size()));
  frame.insert(frame.end(), m.begin(), m.end());
  return frame;
}

// Drains every frame the session has to write.
std::vector<Frame> Drain(CServerSession& s) {
  std::vector<uint8_t> bytes;
  std::vector<CServerSession::Span> spans;
  while (s.PrepareWrite(spans)) {
    // Spans are only pointers and lengths, so the bytes are copied out before WriteDone lets the
    // session move on.
    for (const auto& sp : spans) bytes.insert(bytes.end(), sp.p, sp.p + sp.n);
    s.WriteDone();
  }
  std::vector<Frame> frames;
  // Each frame's own length leads to the next header; a rest of fewer than ten bytes cannot hold
  // one and ends the walk.
  for (size_t i = 0; i + 10 <= bytes.size();) {
    Frame f;
    f.nId = GetU32(&bytes[i]);
    f.nCount = GetU16(&bytes[i + 4]);
    f.nIndex = GetU16(&bytes[i + 6]);
    f.nLength = GetU16(&bytes[i + 8]);
    f.bytes.assign(bytes.begin() + i, bytes.begin() + i + f.nLength);
    i += f.nLength;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Returns void because gtest's ASSERT macros leave the function with a plain return. The accept
// frame is drained here so that a test's later output starts with its first reply.
void Open(CServerSession& s) {
  const auto open = RawClient::OpeningFrame({5356});
  ASSERT_EQ(s.Feed(open.data(), open.size()), open.size());
  ASSERT_TRUE(s.Ready());
  auto frames = Drain(s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].nLength, kOpenAcceptLength);
}

TEST(ServerSession, InputInAnyPiecesAndEnvelopesAreAccepted) {
  Fixture fx;
  const std::array<uint8_t, 16> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A 200-byte body gzips; with the cipher on top it must still decode.
  std::vector<uint8_t> longList = U32s({1, 12, 0});
  std::vector<uint8_t> padded = longList;
  padded.resize(200, 0);
  struct Case {
    const char* pszWhat;
    std::vector<uint8_t> frame;
    uint32_t nReplyKind;
  } cases[] = {
      {"plain", Encoded(0x10001, U32s({1, 12, 0})), kReplyList},
      {"enciphered", Encoded(0x10001, U32s({2, 16, 1, 2}), 0, &key), kReplyFile},
      {"gzip", Encoded(0x10001, padded, kCompressGzip), kReplyError},
      {"gzip enciphered", Encoded(0x10001, padded, kCompressGzip, &key), kReplyError},
  };
  for (const auto& c : cases) {
    // Single bytes split every multi-byte field, sevens cut across the 10-byte frame header, and
    // 100000 exceeds each request, which then arrives whole. The 40-byte plain request in sevens
    // takes five full pieces and one of five bytes.
    for (size_t nPiece : {size_t{1}, size_t{7}, size_t{100000}}) {
      SCOPED_TRACE(std::string(c.pszWhat) + " in pieces of " + std::to_string(nPiece));
      CServerSession s(fx.pRelease);
      Open(s);
      for (size_t i = 0; i < c.frame.size(); i += nPiece)
        ASSERT_EQ(s.Feed(c.frame.data() + i, std::min(nPiece, c.frame.size() - i)),
                  std::min(nPiece, c.frame.size() - i));
      ASSERT_FALSE(s.MustClose()) << s.EndReason();
      auto frames = Drain(s);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames[0].nId, 0x10001u);
      EXPECT_EQ(GetU32(&frames[0].bytes[12]), 51000u);  // MsgHeader kind
      for (const auto& f : frames) EXPECT_LE(f.nLength, 4096);
      if (c.nReplyKind == kReplyFile) {
        EXPECT_EQ(frames.size(), frames[0].nCount);  // 100000 bytes in 4086-byte pieces
        // The sum is 100043 message bytes. A 4096-byte frame has 4086 left after its header, so 24
        // full frames carry 98064 and a 25th takes the remaining 1979.
        EXPECT_EQ(frames.size(), (100000 + 25 + 18 - 1) / 4086 + 1);
      }
    }
  }
}

TEST(ServerSession, SlowReaderBoundsQueuedRepliesAndInput) {
  Fixture fx;
  CServerSession s(fx.pRelease);
  Open(s);
  std::vector<uint8_t> input;
  for (uint32_t i = 0; i < 50; ++i) {
    auto f = Encoded(0x10001 + i, U32s({2, 16, 1, 2}));
    input.insert(input.end(), f.begin(), f.end());
  }
  // The session takes a few requests, then stops reading.
  const size_t nTaken = s.Feed(input.data(), input.size());
  EXPECT_TRUE(s.Paused());
  EXPECT_LT(nTaken, input.size());
  // Feed stops exactly on a request boundary. The requests are all 44 bytes long, so the count is
  // a multiple of 44, and the caller keeps the rest to offer it again.
  EXPECT_EQ(nTaken, CServerSession::kMaxQueuedReplies * (input.size() / 50));
  // One write batch at a time, whole frames, bounded in size.
  std::vector<CServerSession::Span> spans;
  ASSERT_TRUE(s.PrepareWrite(spans));
  size_t nBytes = 0;
  for (const auto& sp : spans) nBytes += sp.n;
  EXPECT_LE(nBytes, CServerSession::kMaxBatchBytes + 4096);
  EXPECT_FALSE(s.PrepareWrite(spans)) << "one write in flight";
  s.WriteDone();
  // Draining makes room; feeding resumes where it stopped.
  size_t nOffset = nTaken;
  // Drain empties the queue, which gives the following Feed room to advance nOffset. HasOutput
  // keeps the loop going for replies that the last Feed queued after all input was taken.
  while (nOffset < input.size() || s.HasOutput()) {
    Drain(s);
    nOffset += s.Feed(input.data() + nOffset, input.size() - nOffset);
  }
  EXPECT_EQ(s.FilesServed(), 50u);
}

TEST(ServerSession, WithdrawnReplyStopsAtTheNextFrameBoundary) {
  Fixture fx(4096, 3'000'000);  // more than one write batch
  CServerSession s(fx.pRelease);
  Open(s);
  auto req = Encoded(0x10001, U32s({2, 16, 1, 2}));
  s.Feed(req.data(), req.size());
  std::vector<CServerSession::Span> spans;
  ASSERT_TRUE(s.PrepareWrite(spans));
  // The installer withdraws while the first batch is on its way.
  std::vector<uint8_t> status(16, 0);
  // A status frame is 16 bytes, with the id of the withdrawn request right after the frame header.
  // Feeding it between PrepareWrite and WriteDone makes the withdrawal arrive during a write.
  PutU32(&status[0], kStatusFrameId);
  PutU16(&status[4], 1);
  PutU16(&status[8], 16);
  PutU32(&status[10], 0x10001);
  s.Feed(status.data(), status.size());
  s.WriteDone();
  // WriteDone has already ended the write in flight, so false here means that nothing is left to
  // send, not that a write is pending.
  EXPECT_FALSE(s.PrepareWrite(spans)) << "nothing more of the withdrawn reply";
  EXPECT_FALSE(s.Busy());
  EXPECT_EQ(s.FilesServed(), 0u);
}

TEST(ServerSession, SmallRepliesShareWritesInRequestOrderWithoutWithdrawnOnes) {
  Fixture fx;
  CServerSession s(fx.pRelease);
  Open(s);
  for (uint32_t i = 1; i <= 5; ++i) {
    auto f = Encoded(0x10000 + i, U32s({1, 12, 0}));
    ASSERT_EQ(s.Feed(f.data(), f.size()), f.size());
  }
  std::vector<uint8_t> status(16, 0);
  PutU32(&status[0], kStatusFrameId);
  PutU16(&status[4], 1);
  PutU16(&status[8], 16);
  PutU32(&status[10], 0x10003);  // withdrawn before anything of it was sent
  s.Feed(status.data(), status.size());

  std::vector<CServerSession::Span> spans;
  size_t nWrites = 0;
  std::vector<uint8_t> bytes;
  // Drain would hide how many writes were needed, so its loop is repeated here with a counter.
  while (s.PrepareWrite(spans)) {
    ++nWrites;
    for (const auto& sp : spans) bytes.insert(bytes.end(), sp.p, sp.p + sp.n);
    s.WriteDone();
  }
  EXPECT_LE(nWrites, 2u) << "small replies go out together";
  std::vector<uint32_t> ids;
  for (size_t i = 0; i + 10 <= bytes.size(); i += GetU16(&bytes[i + 8])) {
    ASSERT_EQ(GetU16(&bytes[i + 4]), 1) << "a list reply fits one frame";
    ids.push_back(GetU32(&bytes[i]));
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x10001, 0x10002, 0x10004, 0x10005}));
  EXPECT_FALSE(s.Busy());
}

TEST(ServerSession, HostileInputEndsTheSessionWithoutGrowing) {
  Fixture fx;
  auto frame = [](uint32_t nId, uint16_t nCount, uint16_t nIndex, size_t nBody) {
    std::vector<uint8_t> f(10 + nBody, 0);
    PutU32(&f[0], nId);
    PutU16(&f[4], nCount);
    PutU16(&f[6], nIndex);
    PutU16(&f[8], static_cast<uint16_t>(10 + nBody));
    return f;
  };
  std::vector<uint8_t> huge = frame(0x10001, 65535, 0, 40000);
  PutU32(&huge[10 + 2], 51000);
  PutU32(&huge[10 + 6], 0x10001);
  PutU32(&huge[10 + 14], 0x7FFFFFFF);  // announces a 2 GiB message
  std::vector<uint8_t> manyParts;
  // Each id opens a separate message with the first of three parts. Only 30 of the 100 announced
  // bytes arrive, so none completes and all five are pending at once.
  for (uint32_t i = 0; i < 5; ++i) {
    auto f = frame(0x10001 + i, 3, 0, 30);
    PutU32(&f[12], 51000);
    PutU32(&f[16], 0x10001 + i);
    PutU32(&f[24], 100);
    manyParts.insert(manyParts.end(), f.begin(), f.end());
  }
  std::vector<uint8_t> badLzo = Encoded(0x10001, U32s({1, 12, 0}));
  // Byte 10 is the first of the message header and names the compression method, so the plain
  // 12-byte body is now declared as LZO.
  badLzo[10] = kCompressLzo;
  const struct {
    const char* pszWhat;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"2 GiB message", huge},
      {"five messages in reassembly", manyParts},
      {"undecodable LZO payload", badLzo},
      {"frame length 9", {0, 0, 1, 0, 1, 0, 0, 0, 9, 0}},
      {"index not below count", frame(0x10001, 1, 1, 30)},
      {"control number 7", frame(7, 1, 0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    CServerSession s(fx.pRelease);
    Open(s);
    s.Feed(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(s.MustClose());
    EXPECT_FALSE(s.EndReason().empty());
  }
}

TEST(Codepage, ConvertsBothWaysAndRefusesWhatItCannotHold) {
  std::string out;
  ASSERT_TRUE(Utf8ToGbk("错误abc", out));
  // The expected literal is in two parts because a hex escape swallows every hex digit after it:
  // a, b and c would otherwise join the escape F3.
  EXPECT_EQ(out,
            "\xB4\xED\xCE\xF3"
            "abc");
  std::string back;
  ASSERT_TRUE(GbkToUtf8(out, back));
  EXPECT_EQ(back, "错误abc");
  // Empty input is a success and must clear out, which still holds the bytes of the first
  // conversion.
  EXPECT_TRUE(Utf8ToGbk("", out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", out));  // an emoji has no GBK code
  EXPECT_FALSE(Utf8ToGbk("\xFF", out));              // not UTF-8
  EXPECT_FALSE(GbkToUtf8("\xB4", out));              // truncated double-byte character
}

}  // namespace
}  // namespace veltroy::test
