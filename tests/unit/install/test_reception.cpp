// The reception on its own: reply bodies, frame notices and ticks in,
// effects out; no dialog, socket or loop.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "install/reception.h"
#include "support/reply_bodies.h"

namespace veltroy {

namespace {

using namespace veltroy::test::replies;
using Kind = ReceptionEffect::Kind;

constexpr uint32_t kListId = 65537;

class ReceptionTest : public ::testing::Test {
 protected:
  ReceptionEffect Reply(const Bytes& body, uint32_t nMsgId = 1) {
    return m_rx.OnReply(body.data(), body.size(), nullptr, nMsgId, m_nNow);
  }
  // Lists the files of product 5356 (group 13).
  ReceptionEffect List(const std::vector<FileSpec>& files) {
    return Reply(ListReplyBody({13}, {{13, 5356}}, files, {{13, "$ROOT$\\"}}));
  }
  // Requests whatever the window allows, ids counting up from 65538.
  std::vector<uint32_t> RequestDue() {
    std::vector<uint32_t> ids;
    while (const FileRecord* f = m_rx.NextDue()) {
      ids.push_back(f->fileId1);
      m_rx.MarkRequested(++m_nSeq, m_nNow);
    }
    return ids;
  }

  CReception m_rx{ReceptionSettings{13, false, 10000}};
  uint32_t m_nNow = 5000;
  uint32_t m_nSeq = kListId;
};

TEST_F(ReceptionTest, ListLengthMustMatchItsCounts) {
  Bytes body =
      ListReplyBody({13}, {{13, 5356}}, {FileSpec{.name = "a"}, FileSpec{.id1 = 2, .name = "b"}}, {{13, "$ROOT$\\"}});
  ASSERT_EQ(body.size(), 3500u);
  for (int delta : {-1, 1}) {
    Bytes b = body;
    b.resize(b.size() + delta);
    ReceptionEffect e = Reply(b);
    EXPECT_EQ(e.kind, Kind::kFail);
    EXPECT_EQ(e.strBox, "数据格式不正确");
  }
  EXPECT_TRUE(m_rx.Files().empty());
  EXPECT_EQ(Reply(body).kind, Kind::kAdvance);
  EXPECT_EQ(m_rx.Files().size(), 2u);
}

TEST_F(ReceptionTest, FlagsBuildAndProductsDecideWhichFilesAreTaken) {
  std::vector<FileSpec> files;
  for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 8u})
    files.push_back(FileSpec{.id1 = 100 + flags, .name = "f", .flags = flags, .transferSize = 10});
  files.push_back(FileSpec{.productId = 999, .id1 = 200, .name = "other group", .transferSize = 10});
  files.push_back(FileSpec{.productId = 777, .id1 = 201, .name = "no product record", .transferSize = 10});
  const Bytes body =
      ListReplyBody({13, 14}, {{13, 5356}, {14, 999}}, files, {{13, "$ROOT$\\"}, {14, "$ROOT$\\X\\"}}, 1);
  struct Case {
    bool bTestBuild;
    std::vector<uint32_t> taken;
  } cases[] = {{false, {100, 101, 103, 104}}, {true, {100, 102, 103, 104}}};
  for (const Case& c : cases) {
    CReception rx(ReceptionSettings{13, c.bTestBuild, 10000});
    ASSERT_EQ(rx.OnReply(body.data(), body.size(), nullptr, 1, 0).kind, Kind::kAdvance);
    std::vector<uint32_t> taken;
    for (const FileRecord& f : rx.Files()) taken.push_back(f.fileId1);
    EXPECT_EQ(taken, c.taken) << c.bTestBuild;
    EXPECT_EQ(rx.Files()[3].flags, 0u);  // bit 2 cleared
    EXPECT_EQ(rx.TotalBytes(), 40u);
    EXPECT_EQ(rx.Products().size(), 1u);
    EXPECT_EQ(rx.Groups().size(), 1u);
    EXPECT_EQ(rx.Dirs().size(), 1u);
    EXPECT_EQ(rx.Extras().size(), 1u);
  }
}

TEST_F(ReceptionTest, ErrorRepliesShortBodiesAndUnknownKinds) {
  struct Case {
    Bytes body;
    Kind kind;
    std::string box;
  } cases[] = {
      {Bytes(7, 0xFF), Kind::kNone, ""},
      {ErrorReplyBody(1044, 102), Kind::kFail, ""},
      {ErrorReplyBody(1045, 102), Kind::kFail, "错误：升级文件未找到，请重新升级[102]"},
      {ErrorReplyBody(1045, -5), Kind::kFail, "错误：通信时发生了未知的错误[-5]"},
      {Bytes{3, 0, 0, 0, 0, 0, 0, 0}, Kind::kFail, "服务端发来不正确的数据包"},
      {FileReplyBody("x"), Kind::kFail, "请求文件序列出现错误"},
  };
  for (const Case& c : cases) {
    ReceptionEffect e = Reply(c.body);
    EXPECT_EQ(e.kind, c.kind) << c.box;
    EXPECT_EQ(e.strBox, c.box);
  }
}

// Three files of 1.5 MiB: two go out at once (after the first, 1.5 MiB is
// below the window), the third once the first reply is in.
TEST_F(ReceptionTest, RequestsStayWithinTheWindow) {
  const uint32_t k15 = 1572864;
  List({FileSpec{.id1 = 1, .name = "a", .transferSize = k15}, FileSpec{.id1 = 2, .name = "b", .transferSize = k15},
        FileSpec{.id1 = 3, .name = "c", .transferSize = k15}});
  EXPECT_EQ(RequestDue(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Reply(FileReplyBody(std::string(k15, 'a'))).kind, Kind::kAdvance);
  EXPECT_EQ(RequestDue(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(m_rx.BytesInFlight(), 2 * int64_t{k15});
  EXPECT_FALSE(m_rx.Complete());
}

// Sizes near and at the top of their 32-bit field neither overflow the
// window's count nor wrap the totals and the percentage (UBSan watches).
TEST_F(ReceptionTest, TransferSizesNearTwoToTheThirtyFirstAreCountedIn64Bits) {
  const uint32_t kHuge = 0x7FFFFFF0u, kTop = 0xFFFFFFFFu;
  List({FileSpec{.id1 = 1, .name = "a", .transferSize = kHuge}, FileSpec{.id1 = 2, .name = "b", .transferSize = kTop},
        FileSpec{.id1 = 3, .name = "c", .transferSize = kTop}, FileSpec{.id1 = 4, .name = "d", .transferSize = 1}});
  EXPECT_EQ(m_rx.TotalBytes(), uint64_t{kHuge} + 2 * uint64_t{kTop} + 1);
  EXPECT_EQ(RequestDue(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(m_rx.BytesInFlight(), int64_t{kHuge});
  // A server that sends less than announced: the window stays closed while
  // the announced bytes outstanding are above it.
  EXPECT_EQ(Reply(FileReplyBody("tiny")).kind, Kind::kAdvance);
  EXPECT_EQ(RequestDue(), (std::vector<uint32_t>{}));
  EXPECT_EQ(m_rx.BytesInFlight(), int64_t{kHuge} - 4);
  // Half of the second file's frames: (4 + 2^31 - 0.5) of about 10 GiB.
  ReceptionEffect e = m_rx.OnFrame(kListId + 2, 2, 0, m_nNow);
  ASSERT_EQ(e.kind, Kind::kProgress);
  const double want = (4.0 + static_cast<double>(kTop / 2)) / static_cast<double>(m_rx.TotalBytes()) * 100.0;
  EXPECT_NEAR(e.dPercent, want, 1e-9);
  EXPECT_GT(e.dPercent, 0.0);
}

TEST_F(ReceptionTest, DuplicateKeysGiveTheirContentToTheFirstRecordOfTheKey) {
  List({FileSpec{.id1 = 1, .name = "a"}, FileSpec{.id1 = 2, .name = "b"}, FileSpec{.id1 = 1, .name = "a again"}});
  for (const char* content : {"first", "second", "third"})
    EXPECT_EQ(Reply(FileReplyBody(content)).kind, Kind::kAdvance);
  auto text = [&](size_t i) {
    const FileContent& c = m_rx.Files()[i].content;
    return std::string(c.data(), c.data() + c.size());
  };
  EXPECT_EQ(text(0), "third");
  EXPECT_EQ(text(1), "second");
  EXPECT_EQ(text(2), "");
  EXPECT_TRUE(m_rx.Complete());
  // A later list appends; its records of a key already listed keep pointing
  // at the first.
  Reply(ListReplyBody({}, {}, {FileSpec{.id1 = 2, .name = "b later"}}, {}));
  ASSERT_EQ(m_rx.Files().size(), 4u);
  Reply(FileReplyBody("fourth"));
  EXPECT_EQ(text(1), "fourth");
  EXPECT_EQ(text(3), "");
}

TEST_F(ReceptionTest, UndecodableFilesStopTheFlowAndEmptyFilesAreAccepted) {
  List({FileSpec{.name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b"}});
  ReceptionEffect e = Reply(FileReplyBody("abc", 0, 1));  // stored with a wrong size
  EXPECT_EQ(e.kind, Kind::kStop);
  EXPECT_EQ(e.strBox, "解压缩文件失败");
  EXPECT_EQ(m_rx.FilesReceived(), 0u);
  // The flow has stopped: a reply already on its way is not given to the
  // refused file's record, and nothing more is due or finished.
  EXPECT_EQ(Reply(FileReplyBody("abc")).kind, Kind::kNone);
  EXPECT_EQ(m_rx.FilesReceived(), 0u);
  EXPECT_TRUE(m_rx.Halted());
  EXPECT_EQ(m_rx.NextDue(), nullptr);

  m_rx = CReception(ReceptionSettings{13, false, 10000});
  List({FileSpec{.name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b"}});
  Bytes truncated = FileReplyBody("abc");
  truncated.pop_back();
  EXPECT_EQ(Reply(truncated).strBox, "数据格式不正确");
  EXPECT_EQ(Reply(FileReplyBody("abc")).kind, Kind::kAdvance);
  EXPECT_EQ(Reply(FileReplyBody("")).kind, Kind::kAdvance);
  EXPECT_EQ(m_rx.FilesReceived(), 2u);
  EXPECT_EQ(m_rx.ReceivedBytes(), 3u);
  // Every file is in: a frame notice is out of sequence.
  EXPECT_EQ(m_rx.OnFrame(9, 1, 0, m_nNow).strBox, "请求文件序列出现错误");
}

TEST_F(ReceptionTest, ProgressFollowsFramesAndNeverDividesByZero) {
  EXPECT_EQ(m_rx.OnFrame(9, 4, 0, m_nNow).kind, Kind::kNone);  // nothing listed yet
  List({FileSpec{.name = "a", .transferSize = 400}, FileSpec{.id1 = 2, .name = "b", .transferSize = 400}});
  EXPECT_DOUBLE_EQ(m_rx.OnFrame(9, 4, 0, m_nNow).dPercent, 12.5);
  EXPECT_DOUBLE_EQ(m_rx.OnFrame(9, 4, 3, m_nNow).dPercent, 50.0);
  EXPECT_DOUBLE_EQ(m_rx.OnFrame(9, 0, 0, m_nNow).dPercent, 0.0);  // a count of 0
  // More than announced never passes the end of the bar.
  Reply(FileReplyBody(std::string(1000, 'x')));
  EXPECT_DOUBLE_EQ(m_rx.OnFrame(9, 1, 0, m_nNow).dPercent, 100.0);

  CReception zero(ReceptionSettings{13, false, 10000});
  Bytes body = ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a"}}, {});
  zero.OnReply(body.data(), body.size(), nullptr, 1, 0);
  EXPECT_DOUBLE_EQ(zero.OnFrame(9, 1, 0, 0).dPercent, 0.0);
}

// Delivered as a block, a stored file's bytes stay in the message block (it
// is taken, not copied); a decoded file keeps its decoder's block and the
// message stays with the caller.
TEST_F(ReceptionTest, StoredFilesKeepTheMessageBlockItself) {
  List({FileSpec{.name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b"}});
  const Bytes stored = FileReplyBody("abc");
  ByteBuffer first = ByteBuffer::CopyOf(stored.data(), stored.size());
  const uint8_t* pBlock = first.data();
  ASSERT_EQ(m_rx.OnReply(first.data(), first.size(), &first, 1, m_nNow).kind, Kind::kAdvance);
  EXPECT_TRUE(first.empty());  // taken
  const FileContent& a = m_rx.Files()[0].content;
  EXPECT_EQ(a.data(), pBlock + 25);
  EXPECT_EQ(std::string(a.data(), a.data() + a.size()), "abc");

  Bytes zlib(64, 0);
  uLongf nZ = zlib.size();
  ASSERT_EQ(compress(zlib.data(), &nZ, reinterpret_cast<const Bytef*>("defdefdef"), 9), Z_OK);
  zlib.resize(nZ);
  Bytes packed = FileReplyBody(std::string(zlib.begin(), zlib.end()), 3, 9 - static_cast<long>(nZ));
  ByteBuffer second = ByteBuffer::CopyOf(packed.data(), packed.size());
  ASSERT_EQ(m_rx.OnReply(second.data(), second.size(), &second, 2, m_nNow).kind, Kind::kAdvance);
  EXPECT_FALSE(second.empty());  // the caller frees it
  const FileContent& b = m_rx.Files()[1].content;
  EXPECT_EQ(std::string(b.data(), b.data() + b.size()), "defdefdef");
  m_rx.ReleaseContents();
  EXPECT_TRUE(m_rx.Files()[0].content.empty());
}

// Only frames of replies to outstanding requests restart the stall clock;
// frames of other messages and times with nothing awaited do not count.
TEST_F(ReceptionTest, StallClockCountsOnlyRepliesToOutstandingRequests) {
  EXPECT_FALSE(m_rx.Stalled(m_nNow + 100000));  // idle: nothing awaited
  m_rx.AwaitServer(m_nNow);                     // connecting
  EXPECT_FALSE(m_rx.Stalled(m_nNow + 9999));
  EXPECT_TRUE(m_rx.Stalled(m_nNow + 10000));

  m_rx.AwaitReply(kListId, m_nNow += 10000);       // the list request
  m_rx.OnFrame(0xC0010000u, 1, 0, m_nNow + 5000);  // a server notice
  EXPECT_TRUE(m_rx.Stalled(m_nNow + 10000));
  m_rx.OnFrame(kListId, 3, 0, m_nNow + 5000);  // part of the list
  EXPECT_FALSE(m_rx.Stalled(m_nNow + 10000));
  EXPECT_TRUE(m_rx.Stalled(m_nNow + 15000));

  m_nNow += 15000;
  Reply(ListReplyBody({13}, {{13, 5356}}, {FileSpec{.name = "a", .transferSize = 5}}, {}), kListId);
  EXPECT_FALSE(m_rx.Stalled(m_nNow + 10000));  // nothing outstanding until a file is requested
  m_nNow += 50000;
  RequestDue();  // the clock starts with the request
  EXPECT_FALSE(m_rx.Stalled(m_nNow + 9999));
  // A late frame of the finished list request is no reply to anything open.
  m_rx.OnFrame(kListId, 3, 2, m_nNow + 9000);
  EXPECT_TRUE(m_rx.Stalled(m_nNow + 10000));
  m_rx.StopWaiting();
  EXPECT_FALSE(m_rx.Stalled(m_nNow + 100000));
}

TEST_F(ReceptionTest, StallClockSurvivesTheTickWrapping) {
  m_rx.AwaitServer(0xFFFFF000u);
  EXPECT_FALSE(m_rx.Stalled(0x00000100u));  // 0x1100 ms later
  EXPECT_TRUE(m_rx.Stalled(0x00002710u));   // 14096 ms later
}

}  // namespace

}  // namespace veltroy
