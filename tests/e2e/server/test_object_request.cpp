// Object requests to a real server: a chunked release's chunk indexes and
// chunks by their SHA-256, from the --objects directory, plain and
// enciphered; a server without --objects answers the kind as before.
#include <gtest/gtest.h>

#include "core/objects_writer.h"
#include "install/chunk_list.h"
#include "msg/wire.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

using namespace veltroy::wire;

// The request is its kind, its own total length and the digest of the wanted object. Bytes not
// written here stay zero.
std::vector<uint8_t> ObjectRequest(const Sha256Digest& d) {
  std::vector<uint8_t> b(kObjectRequestSize, 0);
  PutU32(b.data(), kRequestObject);
  PutU32(b.data() + 4, kObjectRequestSize);
  std::memcpy(b.data() + kObjectRequestDigestOff, d.data(), d.size());
  return b;
}

// The object's bytes from a kind-3 reply; empty with nError set for an
// ErrorReply.
std::vector<uint8_t> FetchObject(RawClient& cli, uint32_t nMsgId, const std::vector<uint8_t>& request,
                                 const std::array<uint8_t, 16>* pKey, uint32_t& nError) {
  cli.SendMessage(nMsgId, request);
  Message m;
  nError = 0;
  if (!cli.ReadMessage(m, pKey) || m.body.size() < 4) {
    // 0xFFFFFFFF stands for no usable reply: none came, or it was too short to hold a kind. It
    // keeps that apart from 0 for success and from the codes an ErrorReply carries.
    nError = 0xFFFFFFFF;
    return {};
  }
  if (GetU32(m.body.data()) == kReplyError) {
    nError = GetU32(m.body.data() + kErrorCodeOff);
    return {};
  }
  EXPECT_EQ(kReplyObject, GetU32(m.body.data()));
  EXPECT_EQ(kMethodStored, m.body[kFileReplyMethodOff]);
  // The size field counts the object's bytes alone, so header and data together must fill the body
  // exactly.
  const uint32_t n = GetU32(m.body.data() + kFileReplyDataSizeOff);
  EXPECT_EQ(kFileReplyHeaderSize + n, m.body.size());
  return {m.body.begin() + kFileReplyHeaderSize, m.body.end()};
}

TEST(ObjectRequest, AChunkedReleaseServesItsIndexesAndChunks) {
  // The same 16 bytes as the hex string after --cipher-key below; change both together.
  const std::array<uint8_t, 16> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const bool bCipher : {false, true}) {
    SCOPED_TRACE(bCipher ? "enciphered" : "plain");
    Release rel;
    rel.Add("data/large.bin", "$ROOT$\\data\\large.bin", Random(900000, 9));
    // Nothing in the test writes to this directory. The objects fetched below are there because
    // the server was started with it.
    const std::string strObjects = (rel.dir.Path() / "objects").string();
    std::vector<std::string> extra = {"--objects", strObjects};
    if (bCipher) extra.insert(extra.end(), {"--cipher", "--cipher-key", "0102030405060708090a0b0c0d0e0f10"});
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, extra), rel.Log())) << srv.Log();
    RawClient cli(srv.Port());
    ASSERT_NE(0, cli.Open());
    // Only replies are read with the key; requests go through SendMessage without one. A null
    // pointer reads the replies as plain.
    const auto* pKey = bCipher ? &key : nullptr;
    cli.SendList(0x10001);
    Message list;
    ASSERT_TRUE(cli.ReadMessage(list, pKey));
    std::array<uint32_t, 5> counts{};
    std::vector<FileRecordView> files;
    ASSERT_TRUE(ParseList(list.body, counts, files));
    const ChunkedList chunked = ReadChunkedList(list.body.data(), list.body.size());
    // Indexes are matched to file records by position, so a missing or extra one would pair a file
    // with another's index.
    ASSERT_EQ(files.size(), chunked.indexes.size());
    // The list took 0x10001; each object request then takes the next id on the same connection.
    uint32_t nMsgId = 0x10002, nError = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(chunked.indexes[i]) << files[i].strName;
      const std::vector<uint8_t> bytes = FetchObject(cli, nMsgId++, ObjectRequest(*chunked.indexes[i]), pKey, nError);
      ASSERT_EQ(0u, nError);
      // An object's name is the SHA-256 of its bytes, so the receiver can check an index or a
      // chunk by the digest it asked for.
      EXPECT_EQ(*chunked.indexes[i], CSha256::Of(bytes.data(), bytes.size()));
      ChunkIndex index;
      ASSERT_TRUE(DecodeChunkIndex(bytes.data(), bytes.size(), index));
      std::string whole;
      // The chunks are listed in file order, so appending them as they come rebuilds the file.
      for (const ChunkInfo& c : index.chunks) {
        const std::vector<uint8_t> chunk = FetchObject(cli, nMsgId++, ObjectRequest(c.digest), pKey, nError);
        ASSERT_EQ(0u, nError);
        EXPECT_EQ(c.digest, CSha256::Of(chunk.data(), chunk.size()));
        whole.append(chunk.begin(), chunk.end());
      }
      // Put together, the chunks are one of the release's files.
      EXPECT_EQ(index.fileDigest, CSha256::Of(whole.data(), whole.size()));
      bool bFound = false;
      // Compared by content, because the order of the list's records need not be that of
      // rel.files.
      for (const auto& [strLabel, strContent] : rel.files) bFound = bFound || strContent == whole;
      EXPECT_TRUE(bFound) << files[i].strName;
    }
    // An object it does not have, and a request of the wrong length.
    FetchObject(cli, nMsgId++, ObjectRequest(Sha256Digest{}), pKey, nError);
    // The refusal must leave the connection open, as the next request goes over it.
    EXPECT_EQ(kErrFileNotFound, nError);
    std::vector<uint8_t> shortRequest = ObjectRequest(Sha256Digest{});
    // The length field inside still says kObjectRequestSize, while the body sent is only 36 bytes.
    shortRequest.resize(36);
    FetchObject(cli, nMsgId++, shortRequest, pKey, nError);
    EXPECT_EQ(kErrWrongLength, nError);
  }
}

TEST(ObjectRequest, AServerWithoutObjectsAnswersTheKindAsBefore) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel), rel.Log())) << srv.Log();
  RawClient cli(srv.Port());
  ASSERT_NE(0, cli.Open());
  uint32_t nError = 0;
  FetchObject(cli, 0x10001, ObjectRequest(Sha256Digest{}), nullptr, nError);
  // The kind itself is refused here, unlike the file-not-found answer of a server that has objects
  // but not this one.
  EXPECT_EQ(kErrUnknownKind, nError);
  // The same connection must still serve the list after the refusal, and that list must carry no
  // chunk indexes.
  cli.SendList(0x10002);
  Message list;
  ASSERT_TRUE(cli.ReadMessage(list));
  EXPECT_FALSE(ReadChunkedList(list.body.data(), list.body.size()).Chunked());
}

}  // namespace
}  // namespace veltroy::test
