// A chunked release's list: what pack --chunks and --mirror put in, the
// installer reads back, and a list without them reads as not chunked.
#include <gtest/gtest.h>

#include "core/objects_writer.h"
#include "core/release.h"
#include "install/chunk_list.h"
#include "msg/gzip.h"
#include "msg/wire.h"
#include "support_server.h"

namespace veltroy::server {
namespace {

using test::Random;
using test::TempDir;

// A reply with nCompression 0 already holds the plain body, so its bytes are returned as they are.
// Otherwise they are gunzipped into a buffer sized beforehand from nBodyLength, the length before
// compression. The check is an EXPECT, so a failed unpack marks the test failed but still returns
// the buffer.
std::vector<uint8_t> ListBody(const CRelease& rel) {
  const EncodedReply& r = rel.ListReply();
  std::vector<uint8_t> body(r.nBodyLength);
  if (r.nCompression == 0) return {r.Data(), r.Data() + r.Size()};
  int32_t nSize = static_cast<int32_t>(body.size());
  EXPECT_EQ(0, GzipDecompress(r.Data(), static_cast<int32_t>(r.Size()), body.data(), nSize));
  return body;
}

TEST(ChunkedList, TheIndexesAndMirrorsOfTheListAreReadBack) {
  TempDir tmp;
  ReleaseSpec spec;
  spec.groups = {13};
  spec.products = {{13, 5356}};
  for (const auto& [strName, strContent] :
       {std::pair<std::string, std::string>{"a.bin", Random(700000, 1)}, {"b.bin", Random(1000, 2)}, {"empty", ""}}) {
    FileSpec fs;
    fs.strSource = tmp.Write("tree/" + strName, strContent).string();
    fs.strDir = "$ROOT$\\";
    fs.strName = strName;
    spec.files.push_back(fs);
  }
  std::string strError;
  // Built before the extras and bChunks are added, so this list has neither indexes nor mirrors to
  // read back.
  const auto plain = CRelease::Build(spec, {}, strError);
  ASSERT_TRUE(plain) << strError;
  std::vector<uint8_t> body = ListBody(*plain);
  EXPECT_FALSE(ReadChunkedList(body.data(), body.size()).Chunked());

  // Each mirror travels as one extra record. The order of the records is the order in which
  // list.mirrors must give them back.
  for (const char* psz : {"https://cdn.example.com/game/objects", "http://127.0.0.1:8080"}) {
    std::vector<uint8_t> record;
    ASSERT_TRUE(MirrorRecord(psz, record, strError)) << strError;
    spec.extras.push_back(record);
  }
  // The reader has to pass over a record that is not a mirror: list.mirrors must still hold two
  // entries, with this one in neither.
  spec.extras.push_back(std::vector<uint8_t>(wire::kExtraRecordSize, 'x'));  // a maker's own extra record
  ReleaseOptions opts;
  opts.bChunks = true;
  const auto chunked = CRelease::Build(spec, opts, strError);
  ASSERT_TRUE(chunked) << strError;
  body = ListBody(*chunked);
  const ChunkedList list = ReadChunkedList(body.data(), body.size());
  EXPECT_EQ((std::vector<std::string>{"https://cdn.example.com/game/objects", "http://127.0.0.1:8080"}), list.mirrors);
  // One index per file in spec order, the empty file included.
  ASSERT_EQ(3u, list.indexes.size());
  // The names are those of the indexes pack --objects writes.
  ObjectsSummary sum;
  // An index carries its chunk parameters, so its digest matches only if both sides cut with the
  // same ones: Build by its default options, WriteObjects by kDefaultChunkParams.
  ASSERT_TRUE(WriteObjects(spec, (tmp.Path() / "objects").string(), kDefaultChunkParams, 1, sum, strError)) << strError;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(list.indexes[i]) << i;
    EXPECT_EQ(sum.indexDigests[i], *list.indexes[i]) << i;
  }
  // A body that does not add up reads as nothing.
  EXPECT_FALSE(ReadChunkedList(body.data(), body.size() - 1).Chunked());
}

TEST(ChunkedList, AMirrorURLMustBeAPlainHttpURL) {
  std::vector<uint8_t> record;
  std::string strError;
  // Two wrong schemes, a URL with no host, one with a space, and one of 808 characters. The last
  // has the same form as the one-letter host accepted below, so only its length can rule it out.
  for (const std::string& strBad :
       {std::string("ftp://host/x"), std::string("https://"), std::string("http://host/a b"),
        std::string("file:///etc"), "https://" + std::string(800, 'a')})
    EXPECT_FALSE(MirrorRecord(strBad, record, strError)) << strBad;
  EXPECT_TRUE(MirrorRecord("https://h/x", record, strError));
}

}  // namespace
}  // namespace veltroy::server
