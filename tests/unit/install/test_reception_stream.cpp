// File replies streamed into staged files: every method decoded on the way,
// the record's SHA-256 checked before the file counts as received, and
// nothing staged kept of a refused or lost reply.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "install/reception.h"
#include "msg/gzip.h"
#include "msg/lzo.h"
#include "support/reply_bodies.h"

namespace veltroy {
namespace {

using namespace veltroy::test::replies;
using Kind = ReceptionEffect::Kind;

// Staged files in memory: finished ones under their name, unfinished ones
// in progress; a file destroyed unfinished is gone.
class FakeStore : public IStagingStore {
 public:
  std::map<std::string, std::string> finished;
  std::map<std::string, std::string> inProgress;
  std::mutex m;                       // the files are written by the pipes' workers
  // The limit runs over all files of the store together, through written. A write that would pass
  // it is refused whole and adds nothing.
  size_t failWritesAfter = SIZE_MAX;  // bytes written in all before writes fail

  class File : public IStagedFile {
   public:
    File(FakeStore& s, std::string name) : m_s(s), m_name(std::move(name)) {
      std::lock_guard lock(m_s.m);
      m_s.inProgress[m_name];
    }
    ~File() override {
      std::lock_guard lock(m_s.m);
      m_s.inProgress.erase(m_name);
    }
    // Called by the pipes' workers.
    bool Write(const uint8_t* p, size_t n) override {
      std::lock_guard lock(m_s.m);
      if (m_s.written + n > m_s.failWritesAfter) return false;
      m_s.written += n;
      m_s.inProgress[m_name].append(reinterpret_cast<const char*>(p), n);
      return true;
    }
    bool Finish() override {
      std::lock_guard lock(m_s.m);
      m_s.finished[m_name] = m_s.inProgress[m_name];
      return true;
    }

   private:
    FakeStore& m_s;
    std::string m_name;
  };

  std::unique_ptr<IStagedFile> Create(const FileRecord& rec, std::string& strName, uint64_t) override {
    strName = "f" + std::to_string(rec.fileId1);
    return std::make_unique<File>(*this, strName);
  }
  // A file written after its Finish that could not be: told at once
  // (WriteFailed) and by the wait (WaitWritten), which is counted.
  bool bLaterFailure = false;
  int nWaits = 0;
  bool WaitWritten() override {
    ++nWaits;
    return !bLaterFailure;
  }
  bool WriteFailed() const override { return bLaterFailure; }
  std::string FailureText() const override { return "磁盘空间不足"; }
  void Discard(const std::string& strName) override {
    std::lock_guard lock(m);
    finished.erase(strName);
  }
  std::map<uint32_t, Presence> present;  // by file id 1
  Presence FindPresent(const FileRecord& rec, std::string& strName, uint64_t& nSize) override {
    auto it = present.find(rec.fileId1);
    if (it == present.end()) return Presence::kNone;
    strName = "f" + std::to_string(rec.fileId1);
    nSize = 7;
    return it->second;
  }
  uint64_t freeBytes = UINT64_MAX;
  bool HasRoom(uint64_t n, std::string& strBox) override {
    if (n <= freeBytes) return true;
    strBox = "磁盘空间不足：" + std::to_string(n) + "/" + std::to_string(freeBytes);
    return false;
  }
  size_t written = 0;
};

// Repeatable text that compresses well: a letter from a to h picked by position and seed, moved up
// by 0 to 4 letters per 4096-byte block. With seed 1, position 0 gives 'b', position 1 gives 'a'
// (8 % 8 = 0) and position 4096 gives 'c'. Seeds that are equal modulo 8 give the same text.
std::string Content(size_t n, int seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>("abcdefgh"[(i * 7 + seed) % 8] + (i / 4096) % 5);
  return s;
}

// The reply data of content for a method.
std::string Encode(const std::string& c, uint8_t method) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(c.data());
  if (method == wire::kMethodGzip) {
    out.resize(2 * c.size() + 64);
    // n goes in as the room available and comes back as the compressed length, to which the buffer
    // is then cut.
    int32_t n = static_cast<int32_t>(out.size());
    EXPECT_EQ(GzipCompress(p, static_cast<int32_t>(c.size()), reinterpret_cast<uint8_t*>(out.data()), n), 0);
    out.resize(static_cast<size_t>(n));
  } else if (method == wire::kMethodZlib) {
    uLongf n = compressBound(c.size());
    out.resize(n);
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, p, c.size()), Z_OK);
    out.resize(n);
  } else if (method == wire::kMethodLzo) {
    out.resize(LzoCompressBound(c.size()));
    out.resize(LzoCompress(p, c.size(), reinterpret_cast<uint8_t*>(out.data()), out.size()));
  } else {
    out = c;
  }
  return out;
}

// Byte 17 of a file reply holds the decoded size, byte 21 the size of the data as sent, and the
// data starts at byte 25. The decoded size is set here from the content, because the encoded data
// alone does not tell it.
Bytes Body(const std::string& content, uint8_t method) {
  const std::string data = Encode(content, method);
  Bytes b = FileReplyBody(data, method);
  wire::PutU32(b.data() + 17, static_cast<uint32_t>(content.size()));
  return b;
}

class StreamTest : public ::testing::Test {
 protected:
  // The store has to be in place before a list arrives: taking the list already looks up present
  // files and checks the free space.
  void SetUp() override { m_rx.SetStaging(&m_store); }
  // Lists the files; each record carries the digest of its content.
  void List(const std::vector<std::string>& contents, bool bDigests = true) {
    std::vector<FileSpec> specs;
    // Ids start at 1 but names at 0, so contents[0] is listed as "f0" and staged by the store as
    // "f1". The announced size is 1000 whatever the real length.
    for (size_t i = 0; i < contents.size(); ++i)
      specs.push_back(FileSpec{.id1 = static_cast<uint32_t>(i + 1),
                               .name = "f" + std::to_string(i),
                               .transferSize = 1000,
                               .digestOf = bDigests ? std::optional<std::string>(contents[i]) : std::nullopt});
    const Bytes body = ListReplyBody({13}, {{13, 5356}}, specs, {{13, "$ROOT$\\"}});
    ASSERT_EQ(m_rx.OnReply(body.data(), body.size(), nullptr, 65537, 0).kind, Kind::kAdvance);
  }
  // Marks the next due file as requested and returns the message id its reply must carry. Ids go
  // up from the list's 65537, so the first file gets 65538.
  uint32_t Request() {
    EXPECT_NE(m_rx.NextDue(), nullptr);
    m_rx.MarkRequested(++m_nSeq, 0);
    return m_nSeq;
  }
  // Streams body as the reply to nId in pieces; the effect of the end, or
  // the first effect that is not kNone.
  ReceptionEffect Stream(uint32_t nId, const Bytes& body, size_t nPiece = 1000, bool bComplete = true) {
    EXPECT_TRUE(m_rx.WantsStream(nId));
    ReceptionEffect e = m_rx.OnReplyBegin(nId, static_cast<uint32_t>(body.size()), 0);
    if (e.kind != Kind::kNone) return e;
    // A stored body of 5025 bytes goes out as five pieces of 1000 and a last one of 25.
    for (size_t off = 0; off < body.size(); off += nPiece) {
      // Starts out false, so streaming goes on only if OnReplyData asks for more. When it does
      // not, the loop returns at once and OnReplyEnd is never called.
      bool bTake = false;
      e = m_rx.OnReplyData(nId, body.data() + off, std::min(nPiece, body.size() - off), bTake, 0);
      if (e.kind != Kind::kNone || !bTake) return e;
    }
    return m_rx.OnReplyEnd(nId, bComplete, 0);
  }

  FakeStore m_store;
  CReception m_rx{ReceptionSettings{13, false, 10000}};
  uint32_t m_nSeq = 65537;
};

TEST_F(StreamTest, EveryMethodIsDecodedIntoItsStagedFile) {
  // The lengths cover several 4096-byte blocks, a file smaller than one piece, and an empty file
  // whose reply has no data at all.
  const std::vector<std::string> contents = {Content(300000, 1), Content(200000, 2), Content(250000, 3),
                                             Content(100, 4), ""};
  List(contents);
  const uint8_t methods[] = {wire::kMethodStored, wire::kMethodLzo, wire::kMethodGzip, wire::kMethodZlib,
                             wire::kMethodStored};
  for (size_t i = 0; i < contents.size(); ++i) {
    const uint32_t id = Request();
    // Pieces of 777 bytes make the cuts fall at odd places inside the compressed data, so a
    // decoder has to carry its state from one piece to the next.
    EXPECT_EQ(Stream(id, Body(contents[i], methods[i]), 777).kind, Kind::kAdvance) << i;
    const FileRecord& rec = m_rx.Files()[i];
    EXPECT_EQ(rec.strStaged, "f" + std::to_string(i + 1));
    EXPECT_EQ(rec.contentLength, contents[i].size());
    EXPECT_TRUE(rec.content.empty());  // never held in memory
    EXPECT_EQ(m_store.finished[rec.strStaged], contents[i]) << i;
  }
  EXPECT_TRUE(m_rx.Complete());
  EXPECT_TRUE(m_store.inProgress.empty());
}

TEST_F(StreamTest, AByteChangedInTransitIsRefusedByTheDigestAndNothingIsStaged) {
  const std::string c = Content(50000, 9);
  List({c});
  // Stored data: decodes fine, only the digest can tell.
  Bytes body = Body(c, wire::kMethodStored);
  // Flips one bit of content byte 12345, counted from the start of the data at 25; the header and
  // all sizes still agree.
  body[25 + 12345] ^= 1;
  ReceptionEffect e = Stream(Request(), body);
  EXPECT_EQ(e.kind, Kind::kStop);
  EXPECT_EQ(e.strBox, "解压缩文件失败");
  EXPECT_TRUE(m_store.finished.empty());
  EXPECT_TRUE(m_store.inProgress.empty());
  EXPECT_EQ(m_rx.FilesReceived(), 0u);
  // The same through a whole reply.
  CReception rx{ReceptionSettings{13, false, 10000}};
  // This reception has no staging store and takes the reply as one body, so the digest must be
  // checked on that path as well.
  const Bytes list = ListReplyBody({13}, {{13, 5356}}, {FileSpec{.name = "a", .digestOf = c}}, {});
  ASSERT_EQ(rx.OnReply(list.data(), list.size(), nullptr, 65537, 0).kind, Kind::kAdvance);
  ReceptionEffect whole = rx.OnReply(body.data(), body.size(), nullptr, 1, 0);
  EXPECT_EQ(whole.kind, Kind::kStop);
  EXPECT_EQ(whole.strBox, "解压缩文件失败");
  EXPECT_EQ(rx.FilesReceived(), 0u);
}

TEST_F(StreamTest, WithoutTheMarkerNothingIsChecked) {
  const std::string c = Content(5000, 9);
  List({c}, false);
  Bytes body = Body(c, wire::kMethodStored);
  // Changes content byte 5. The list carried no digest, so the altered file is accepted.
  body[30] ^= 1;
  EXPECT_EQ(Stream(Request(), body).kind, Kind::kAdvance);
}

TEST_F(StreamTest, RefusalsLostRepliesAndFailedWrites) {
  List({Content(5000, 1), Content(5000, 2), Content(5000, 3)});
  // Lost with its connection: nothing counted, nothing staged.
  uint32_t id = Request();
  EXPECT_EQ(Stream(id, Body(Content(5000, 1), 0), 1000, false).kind, Kind::kNone);
  EXPECT_EQ(m_rx.FilesReceived(), 0u);
  EXPECT_TRUE(m_store.finished.empty() && m_store.inProgress.empty());
  // A body whose data size does not match its length.
  Bytes bad = Body(Content(5000, 1), 0);
  // The header still announces 5000 bytes of data while only 4999 follow.
  bad.pop_back();
  ReceptionEffect e = Stream(Request(), bad);
  // Unlike kStop, kFail leaves the flow running: the Request for the next case still finds a file
  // due.
  EXPECT_EQ(e.kind, Kind::kFail);
  EXPECT_EQ(e.strBox, "数据格式不正确");
  // An error reply in place of a file is taken as a whole one.
  e = Stream(Request(), ErrorReplyBody(1045, 102));
  EXPECT_EQ(e.kind, Kind::kFail);
  EXPECT_EQ(e.strBox.substr(e.strBox.size() - 5), "[102]");
}

TEST_F(StreamTest, AFailedWriteStopsWithTheStoresTextAndKeepsNothing) {
  List({Content(50000, 1)});
  // The store counts decoded bytes, so the 50000 bytes of content must reach this limit however
  // small their gzip form is.
  m_store.failWritesAfter = 20000;
  ReceptionEffect e = Stream(Request(), Body(Content(50000, 1), wire::kMethodGzip));
  EXPECT_EQ(e.kind, Kind::kStop);
  EXPECT_EQ(e.strBox, "磁盘空间不足");
  EXPECT_TRUE(m_store.finished.empty() && m_store.inProgress.empty());
}

TEST_F(StreamTest, AFileTheStoreCouldNotWriteAfterItsFinishStopsTheFlow) {
  // Told when the next file begins.
  List({Content(5000, 1), Content(5000, 2), Content(5000, 3)});
  ASSERT_EQ(Stream(Request(), Body(Content(5000, 1), 0)).kind, Kind::kAdvance);
  EXPECT_EQ(m_store.nWaits, 0);  // nothing waits for the store before the end
  m_store.bLaterFailure = true;
  ReceptionEffect e = Stream(Request(), Body(Content(5000, 2), 0));
  EXPECT_EQ(e.kind, Kind::kStop);
  EXPECT_EQ(e.strBox, "磁盘空间不足");
  EXPECT_TRUE(m_rx.Halted());
  // Told by the wait once the last file is in, whole or streamed: the
  // install does not finish.
  for (bool bWhole : {false, true}) {
    FakeStore store;
    CReception rx{ReceptionSettings{13, false, 10000}};
    rx.SetStaging(&store);
    const std::string c = Content(3000, 7);
    const Bytes list = ListReplyBody({13}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "a", .digestOf = c}}, {});
    ASSERT_EQ(rx.OnReply(list.data(), list.size(), nullptr, 65537, 0).kind, Kind::kAdvance);
    rx.MarkRequested(70000, 0);
    store.bLaterFailure = true;
    const Bytes body = Body(c, wire::kMethodStored);
    if (bWhole) {
      e = rx.OnReply(body.data(), body.size(), nullptr, 70000, 0);
    } else {
      ASSERT_EQ(rx.OnReplyBegin(70000, static_cast<uint32_t>(body.size()), 0).kind, Kind::kNone);
      // The failure came before this file: it is refused at its start.
      store.bLaterFailure = false;
      bool bTake = false;
      ASSERT_EQ(rx.OnReplyData(70000, body.data(), body.size(), bTake, 0).kind, Kind::kNone);
      store.bLaterFailure = true;
      e = rx.OnReplyEnd(70000, true, 0);
    }
    EXPECT_EQ(e.kind, Kind::kStop) << bWhole;
    EXPECT_EQ(e.strBox, "磁盘空间不足") << bWhole;
    EXPECT_EQ(store.nWaits, 1) << bWhole;
    EXPECT_TRUE(rx.Complete() && rx.Halted()) << bWhole;
  }
}

TEST_F(StreamTest, FreeSpaceIsCheckedForTheListAndForEachContentSize) {
  // The listed sizes (1000 each) do not fit: nothing is requested.
  m_store.freeBytes = 1500;
  std::vector<FileSpec> specs = {FileSpec{.id1 = 1, .name = "a", .transferSize = 1000},
                                 FileSpec{.id1 = 2, .name = "b", .transferSize = 1000}};
  const Bytes list = ListReplyBody({13}, {{13, 5356}}, specs, {{13, "$ROOT$\\"}});
  ReceptionEffect e = m_rx.OnReply(list.data(), list.size(), nullptr, 65537, 0);
  EXPECT_EQ(e.kind, Kind::kStop);
  EXPECT_EQ(e.strBox, "磁盘空间不足：2000/1500");
  EXPECT_EQ(m_rx.NextDue(), nullptr);
  // A file that decodes to more than is free.
  CReception rx{ReceptionSettings{13, false, 10000}};
  rx.SetStaging(&m_store);
  // The two listed files need exactly 2000, so the list passes. The first one then decodes to
  // 100000 bytes, which can only be noticed once its reply header is in.
  m_store.freeBytes = 2000;
  ASSERT_EQ(rx.OnReply(list.data(), list.size(), nullptr, 65537, 0).kind, Kind::kAdvance);
  rx.MarkRequested(70000, 0);
  const Bytes body = Body(Content(100000, 1), wire::kMethodGzip);
  ASSERT_EQ(rx.OnReplyBegin(70000, static_cast<uint32_t>(body.size()), 0).kind, Kind::kNone);
  // Set to true beforehand, so that the false expected below must come from OnReplyData itself.
  bool bTake = true;
  e = rx.OnReplyData(70000, body.data(), body.size(), bTake, 0);
  EXPECT_FALSE(bTake);
  EXPECT_EQ(e.kind, Kind::kStop);
  EXPECT_TRUE(m_store.inProgress.empty() && m_store.finished.empty());
}

TEST_F(StreamTest, FilesAlreadyStagedOrInstalledAreNotRequestedAndCountAsDone) {
  m_store.present = {{1, IStagingStore::Presence::kStaged}, {3, IStagingStore::Presence::kInstalled}};
  // Three files of 1000 are listed and two are present, which leaves 1000 to fetch, an exact fit.
  // Counting the present files as well would ask for 3000 and stop the flow.
  m_store.freeBytes = 1000;  // room for the one missing file only
  List({"a", "b", "c"});
  EXPECT_EQ(m_rx.FilesReceived(), 2u);
  // Present files count with their announced 1000 bytes each, not with the 7 the store reports;
  // that size only goes into contentLength of the staged record.
  EXPECT_EQ(m_rx.ReceivedBytes(), 2000u);
  EXPECT_EQ(m_rx.PresentBytes(), 2000u);
  EXPECT_EQ(m_rx.Files()[0].strStaged, "f1");
  EXPECT_EQ(m_rx.Files()[0].contentLength, 7u);
  EXPECT_TRUE(m_rx.Files()[2].strStaged.empty());  // stays as installed
  ASSERT_NE(m_rx.NextDue(), nullptr);
  EXPECT_EQ(m_rx.NextDue()->fileId1, 2u);
  const uint32_t id = Request();
  // The only missing file is now in flight and the present ones are skipped, so nothing more is
  // due although the reception is not complete yet.
  EXPECT_EQ(m_rx.NextDue(), nullptr);
  EXPECT_EQ(Stream(id, Body("b", wire::kMethodStored)).kind, Kind::kAdvance);
  EXPECT_TRUE(m_rx.Complete());
}

// The head of an LZO file reply whose sizes say what a hostile server may.
Bytes LzoHead(uint32_t nContentSize, uint32_t nDataSize) {
  Bytes head = FileReplyBody("", wire::kMethodLzo);
  wire::PutU32(head.data() + 17, nContentSize);
  wire::PutU32(head.data() + 21, nDataSize);
  return head;
}

TEST_F(StreamTest, LzoBeyondItsBoundsIsRefusedBeforeAnythingIsHeld) {
  constexpr uint32_t kData = CContentStream::kMaxLzoData, kContent = CContentStream::kMaxLzoContent;
  struct Case {
    uint32_t nContent, nData;
  } cases[] = {{1000, kData + 1}, {kContent + 1, 1u << 20}, {UINT32_MAX, UINT32_MAX - 25}};
  for (const Case& c : cases) {
    CReception rx{ReceptionSettings{13, false, 10000}};
    rx.SetStaging(&m_store);
    const Bytes list =
        ListReplyBody({13}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "x", .transferSize = 1000}}, {{13, "$ROOT$\\"}});
    ASSERT_EQ(rx.OnReply(list.data(), list.size(), nullptr, 65537, 0).kind, Kind::kAdvance);
    rx.MarkRequested(70000, 0);
    const Bytes head = LzoHead(c.nContent, c.nData);
    EXPECT_EQ(rx.OnReplyBegin(70000, 25 + c.nData, 0).kind, Kind::kNone);
    bool bTake = true;
    ReceptionEffect e = rx.OnReplyData(70000, head.data(), head.size(), bTake, 0);
    EXPECT_FALSE(bTake) << c.nData;
    EXPECT_EQ(e.kind, Kind::kStop);
    // Both bounds and both sizes: what the file is and what it may be.
    EXPECT_NE(e.strBox.find("LZO1X 压缩的文件最大 64 MiB（解压后 256 MiB），此文件 " + std::to_string(c.nData) +
                            " 字节（解压后 " + std::to_string(c.nContent) + " 字节）"),
              std::string::npos)
        << e.strBox;
    EXPECT_TRUE(m_store.inProgress.empty() && m_store.finished.empty());
  }
}

// Replies may come interleaved: what all open LZO streams may hold together
// is bounded too, not each one alone.
TEST_F(StreamTest, LzoStreamsOpenAtOnceShareOneBound) {
  List({"a", "b", "c"});
  const uint32_t a = Request(), b = Request(), c = Request();
  const uint32_t nBig = CContentStream::kMaxLzoData - 1000;
  for (uint32_t id : {a, b}) {
    const Bytes head = LzoHead(nBig, nBig);
    ASSERT_EQ(m_rx.OnReplyBegin(id, 25 + nBig, 0).kind, Kind::kNone);
    bool bTake = false;
    ReceptionEffect e = m_rx.OnReplyData(id, head.data(), head.size(), bTake, 0);
    if (id == a) {
      EXPECT_TRUE(bTake);
      EXPECT_EQ(e.kind, Kind::kNone);
    } else {
      EXPECT_FALSE(bTake);
      EXPECT_EQ(e.kind, Kind::kStop);
      EXPECT_NE(e.strBox.find("LZO1X"), std::string::npos);
    }
  }
  EXPECT_FALSE(m_rx.WantsStream(c));  // the flow stopped
}

// Without a staging area a file reply comes whole: the same bounds, the
// same box.
TEST(ReceptionWhole, LzoBeyondItsBoundIsRefusedWithTheSameBox) {
  CReception rx{ReceptionSettings{13, false, 10000}};
  const Bytes list =
      ListReplyBody({13}, {{13, 5356}}, {FileSpec{.id1 = 1, .name = "x", .transferSize = 1000}}, {{13, "$ROOT$\\"}});
  ASSERT_EQ(rx.OnReply(list.data(), list.size(), nullptr, 65537, 0).kind, Kind::kAdvance);
  rx.MarkRequested(70000, 0);
  Bytes body = LzoHead(1000, CContentStream::kMaxLzoData + 1);
  body.resize(body.size() + CContentStream::kMaxLzoData + 1);
  const ReceptionEffect e = rx.OnReply(body.data(), body.size(), nullptr, 70000, 0);
  EXPECT_EQ(e.kind, Kind::kStop);
  EXPECT_NE(e.strBox.find("LZO1X 压缩的文件最大 64 MiB"), std::string::npos) << e.strBox;
  EXPECT_FALSE(rx.Complete());
}

}  // namespace
}  // namespace veltroy
