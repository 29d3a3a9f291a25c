/*
 * Holds CInflateStream to the verdicts and bytes of the whole-buffer decoders, GzipDecompress for
 * gzip members and zlib's uncompress for zlib data. Cases builds good and altered inputs, each
 * with the output size to announce; Stream and Whole reduce the two ways of decoding to a bool and
 * an output buffer that the main test compares. The other tests cover what has no whole-buffer
 * counterpart: the limit on output, a sink that refuses data, and GzipHeaderEnd on partial
 * headers.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "codec_test_data.h"
#include "msg/gzip.h"
#include "msg/inflate_stream.h"

namespace veltroy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Gzip(const Bytes& in) {
  Bytes out(2 * in.size() + 64);
  int32_t size = static_cast<int32_t>(out.size());
  EXPECT_EQ(GzipCompress(in.data(), static_cast<int32_t>(in.size()), out.data(), size), 0);
  out.resize(static_cast<size_t>(size));
  return out;
}

Bytes Zlib(const Bytes& in) {
  // n goes in as the capacity, an upper bound for any input of this size, and comes back as the
  // length used.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, in.data(), in.size()), Z_OK);
  out.resize(n);
  return out;
}

// The streaming decoder fed in pieces of nPiece bytes: ok, and the output.
bool Stream(CInflateStream::Format format, const Bytes& in, size_t nExpected, size_t nPiece, Bytes& out) {
  out.clear();
  // The decoder learns the total input and the expected output before the first byte arrives.
  CInflateStream s(format, in.size(), nExpected);
  auto sink = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  };
  // The last piece is whatever remains: 10 bytes in pieces of 4 go in as 4, 4 and 2. A failed Feed
  // ends the run without Finish, and out keeps what was delivered until then.
  for (size_t off = 0; off < in.size(); off += nPiece)
    if (!s.Feed(in.data() + off, std::min(nPiece, in.size() - off), sink)) return false;
  return s.Finish();
}

// What the whole-buffer decoders say of the same input.
bool Whole(CInflateStream::Format format, const Bytes& in, size_t nExpected, Bytes& out) {
  out.assign(nExpected + 1, 0);
  if (format == CInflateStream::Format::kGzipMember) {
    int32_t size = static_cast<int32_t>(nExpected);
    // Success with a smaller size must count as failure too: when 300001 bytes are announced for a
    // member of 300000, the capacity is sufficient and only the size comparison rejects it.
    if (GzipDecompress(in.data(), static_cast<int32_t>(in.size()), out.data(), size) != 0 ||
        static_cast<size_t>(size) != nExpected)
      return false;
  } else {
    uLongf n = nExpected;
    if (uncompress(out.data(), &n, in.data(), in.size()) != Z_OK || n != nExpected) return false;
  }
  out.resize(nExpected);
  return true;
}

struct Case {
  const char* name;
  CInflateStream::Format format;
  Bytes input;
  size_t nExpected;
};

std::vector<Case> Cases() {
  const Bytes text = testdata::Text(300000, 5);
  const Bytes gz = Gzip(text), zl = Zlib(text);
  std::vector<Case> cases;
  using F = CInflateStream::Format;
  cases.push_back({"gzip", F::kGzipMember, gz, text.size()});
  cases.push_back({"zlib", F::kZlib, zl, text.size()});
  // A member with a file name (flag 0x08) and an extra field (0x04).
  Bytes named(gz.begin(), gz.begin() + 10);
  // 0x04 and 0x08 together; the extra field comes first, with its length of 3 in two little-endian
  // bytes.
  named[3] = 0x0C;
  const uint8_t extra[] = {3, 0, 'a', 'b', 'c'};
  named.insert(named.end(), extra, extra + sizeof extra);
  const std::string name = "payload.bin";
  named.insert(named.end(), name.begin(), name.end() + 1);
  named.insert(named.end(), gz.begin() + 10, gz.end());
  cases.push_back({"gzip-named", F::kGzipMember, named, text.size()});
  Bytes flipped = gz;
  flipped[gz.size() / 2] ^= 0x40;
  cases.push_back({"gzip-deflate-byte", F::kGzipMember, flipped, text.size()});
  Bytes crc = gz;
  // The trailer starts eight bytes from the end, so this is the third CRC byte.
  crc[gz.size() - 6] ^= 1;
  cases.push_back({"gzip-crc", F::kGzipMember, crc, text.size()});
  // Loses the trailer and the last 92 bytes of deflate data.
  cases.push_back({"gzip-truncated", F::kGzipMember, Bytes(gz.begin(), gz.end() - 100), text.size()});
  // The member itself is intact in this case and the next; only the announced size is wrong.
  cases.push_back({"gzip-claims-less", F::kGzipMember, gz, text.size() - 1});
  cases.push_back({"gzip-claims-more", F::kGzipMember, gz, text.size() + 1});
  Bytes badMagic = gz;
  badMagic[1] = 0x8C;
  cases.push_back({"gzip-magic", F::kGzipMember, badMagic, text.size()});
  Bytes zflip = zl;
  zflip[zl.size() / 3] ^= 0x10;
  cases.push_back({"zlib-byte", F::kZlib, zflip, text.size()});
  // A zlib stream ends in a four-byte checksum, so cutting five also takes the last deflate byte.
  cases.push_back({"zlib-truncated", F::kZlib, Bytes(zl.begin(), zl.end() - 5), text.size()});
  cases.push_back({"zlib-claims-less", F::kZlib, zl, text.size() - 1});
  Bytes trailing = zl;
  // uncompress stops at the end of the zlib stream and ignores what follows, so the streaming
  // decoder has to accept this input as well.
  trailing.push_back(0);
  cases.push_back({"zlib-trailing-byte", F::kZlib, trailing, text.size()});
  return cases;
}

TEST(InflateStream, InAnyPiecesDecidesAsTheWholeDecoderAndGivesTheSameBytes) {
  for (const Case& c : Cases()) {
    Bytes whole;
    const bool bWhole = Whole(c.format, c.input, c.nExpected, whole);
    // The last size hands over the whole input in a single Feed.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4086}, c.input.size()}) {
      if (piece == 1 && c.input.size() > 20000) piece = 3;  // keeps the test quick
      Bytes streamed;
      const bool bStreamed = Stream(c.format, c.input, c.nExpected, piece, streamed);
      EXPECT_EQ(bStreamed, bWhole) << c.name << " piece " << piece;
      // Bytes are compared only when both accept, because after a failure the two buffers hold
      // different amounts: Stream keeps a partial output, Whole its full-size buffer.
      if (bStreamed && bWhole) {
        EXPECT_EQ(streamed, whole) << c.name << " piece " << piece;
      }
    }
  }
}

TEST(InflateStream, StopsAtTheAnnouncedOutputWhateverTheInputClaims) {
  // A bomb: a megabyte of zeros in a kilobyte, announced as 4 KiB.
  const Bytes zeros(1 << 20, 0);
  const Bytes gz = Gzip(zeros);
  CInflateStream s(CInflateStream::Format::kGzipMember, gz.size(), 4096);
  size_t nOut = 0;
  // The sink accepts everything, so the false result comes from the limit and not from a refusal.
  EXPECT_FALSE(s.Feed(gz.data(), gz.size(), [&](const uint8_t*, size_t n) {
    nOut += n;
    return true;
  }));
  EXPECT_LE(nOut, 4096u);
  EXPECT_FALSE(s.Finish());
}

TEST(InflateStream, ARefusingOutputStopsTheStream) {
  const Bytes gz = Gzip(testdata::Text(200000, 2));
  CInflateStream s(CInflateStream::Format::kGzipMember, gz.size(), 200000);
  EXPECT_FALSE(s.Feed(gz.data(), gz.size(), [](const uint8_t*, size_t) { return false; }));
  // Refused lets a caller tell a sink that said no from damaged input.
  EXPECT_TRUE(s.Refused());
  // This sink would accept, yet Feed still fails: a refusal is final for the stream.
  EXPECT_FALSE(s.Feed(gz.data(), 1, [](const uint8_t*, size_t) { return true; }));
}

TEST(GzipHeaderEnd, TellsAPrefixFromAMalformedHeader) {
  const Bytes gz = Gzip(testdata::Text(1000, 1));
  size_t nEnd = 0;
  // Five bytes have arrived out of a longer member, so the header may still be completed.
  EXPECT_EQ(GzipHeaderEnd(gz.data(), 5, gz.size(), nEnd), GzipHeader::kNeedMore);
  EXPECT_EQ(GzipHeaderEnd(gz.data(), gz.size(), gz.size(), nEnd), GzipHeader::kComplete);
  EXPECT_EQ(nEnd, 10u);
  // All ten header bytes are there, but a total of 18 leaves nothing between them and the
  // eight-byte trailer.
  EXPECT_EQ(GzipHeaderEnd(gz.data(), 10, 18, nEnd), GzipHeader::kMalformed);  // no room for deflate data
  Bytes named(gz.begin(), gz.begin() + 10);
  named[3] = 0x08;
  named.push_back('x');  // the name goes on past what has arrived
  EXPECT_EQ(GzipHeaderEnd(named.data(), named.size(), 100, nEnd), GzipHeader::kNeedMore);
  // The same 11 bytes are now the entire input, so the zero byte that ends the name can no longer
  // come.
  EXPECT_EQ(GzipHeaderEnd(named.data(), named.size(), named.size(), nEnd), GzipHeader::kMalformed);
}

}  // namespace
}  // namespace veltroy
