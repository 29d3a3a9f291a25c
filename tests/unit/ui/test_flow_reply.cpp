#include "flow_support.h"
#include "install/request.h"
#include "platform/ui_texts.h"

namespace veltroy::flowtest {

TEST_F(FlowTest, OpeningFrameAndListRequestOnConnectAndReady) {
  DlgAccess::Session(*m_pDlg).OnSocketConnect(DlgAccess::Socket(*m_pDlg).get(), 0);
  DlgAccess::Session(*m_pDlg).OnSocketReady(DlgAccess::Socket(*m_pDlg).get());
  auto reqs = Requests();
  ASSERT_EQ(m_controlFrames.size(), 1u);
  Bytes want = BuildOpeningFrame({5356}, NowLocalStamp());
  ASSERT_EQ(m_controlFrames[0].size(), 205u);
  // Everything but the clock fields is fixed.
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 88, m_controlFrames[0].begin()));
  EXPECT_TRUE(std::equal(want.begin() + 96, want.end(), m_controlFrames[0].begin() + 96));
  EXPECT_EQ(DlgAccess::Socket(*m_pDlg)->FrameSize(2), 4096);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].nKind, 51000u);
  EXPECT_EQ(reqs[0].nMsgId, 65537u);
  auto list = BuildListRequest();
  EXPECT_EQ(reqs[0].body, Bytes(list.begin(), list.end()));
  EXPECT_TRUE(m_wnd.m_boxes.empty());
}

TEST_F(FlowTest, ConnectFailureAndNullSockets) {
  DlgAccess::Session(*m_pDlg).OnSocketConnect(nullptr, 0);
  DlgAccess::Session(*m_pDlg).OnSocketReady(nullptr);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(m_controlFrames.empty());
  DlgAccess::Session(*m_pDlg).OnSocketConnect(DlgAccess::Socket(*m_pDlg).get(), 10061);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"网络错误(10061)，请检查您的网络。"}));
  EXPECT_EQ(m_wnd.m_boxes[0].strCaption, "setup");
  // The box keeps the product's words; the face is told the server and what
  // the code means.
  const ServerEntry server = DlgAccess::Socket(*m_pDlg)->CurrentServer();
  EXPECT_EQ(m_wnd.m_details,
            (std::vector<std::string>{FormatText(UiText::kNetworkErrorDetail, 10061,
                                                 (server.host + ":" + std::to_string(server.port)).c_str(),
                                                 NetworkErrorWords(10061).c_str())}));
  EXPECT_EQ(m_wnd.m_quitCode, -1);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(m_controlFrames.empty());
}

TEST_F(FlowTest, CloseWithCodeZeroStopsQuietlyAndTellsTheFace) {
  CClientSocket* p = DlgAccess::Socket(*m_pDlg).get();
  DlgAccess::Session(*m_pDlg).OnSocketClose(p, 0);
  EXPECT_FALSE(DlgAccess::Socket(*m_pDlg));
  EXPECT_TRUE(m_wnd.m_boxes.empty());
  EXPECT_FALSE(m_wnd.m_quitCode);
  EXPECT_EQ(m_wnd.OutcomesOf(InstallOutcome::Kind::kStopped), 1u);
  ASSERT_EQ(m_wnd.m_details.size(), 1u);  // which server ended it
  EXPECT_NE(m_wnd.m_details[0].find("127.0.0.1:"), std::string::npos) << m_wnd.m_details[0];
  // A second report from the same socket finds nothing to release.
  DlgAccess::Session(*m_pDlg).OnSocketClose(p, 4405);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"网络错误(4405)，请检查您的网络。"}));
  EXPECT_EQ(m_wnd.m_quitCode, -1);
  // No request after the socket went: the server's acceptance sends nothing.
  DlgAccess::Session(*m_pDlg).OnSocketReady(p);
  EXPECT_EQ(m_wnd.m_boxes.size(), 1u);
}

// Which files are taken is the reception's (tests/unit/install); here the
// dialog sends a request for each taken one, ids rising by one.
TEST_F(FlowTest, EveryTakenFileIsRequestedInListOrder) {
  // The second file is dropped for its flags and the third because product 999 is not among the
  // listed ones. That leaves 10 + 10 = 20 bytes to transfer and two requests, for ids 7 and 5 in
  // list order, not sorted.
  Bytes body = ListReplyBody({13}, {{13, 5356}},
                             {FileSpec{.id1 = 7, .name = "a", .transferSize = 10},
                              FileSpec{.id1 = 8, .name = "test only", .flags = 2, .transferSize = 10},
                              FileSpec{.productId = 999, .id1 = 9, .name = "no product", .transferSize = 10},
                              FileSpec{.id1 = 5, .name = "b", .transferSize = 10}},
                             {});
  EXPECT_TRUE(Message(body));
  EXPECT_EQ(m_wnd.m_nTransferTotal, 20u);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const uint32_t want[] = {7, 5};
  for (size_t i = 0; i < reqs.size(); ++i) {
    // The list was fed in without being requested, so the first file request takes 65537, the id
    // the list request has in a normal run.
    EXPECT_EQ(reqs[i].nMsgId, 65537u + i);
    EXPECT_EQ(wire::GetU32(reqs[i].body.data() + 8), want[i]);
  }
}

// The limit is held against the bytes already in flight, before the next file is added. With
// 1572864 in flight the second request still goes out, which makes 3145728, above 2097152, so the
// third waits. One request may therefore carry the total past the limit.
TEST_F(FlowTest, WindowOfTwoMebibytes) {
  const uint32_t k15 = 1572864;  // 1.5 MiB
  Bytes body = ListReplyBody(
      {}, {{13, 5356}},
      {FileSpec{.id1 = 1, .name = "a", .transferSize = k15}, FileSpec{.id1 = 2, .name = "b", .transferSize = k15},
       FileSpec{.id1 = 3, .name = "c", .transferSize = k15}},
      {});
  Message(body);
  EXPECT_EQ(DlgAccess::Reception(*m_pDlg).NextRequest(), 2);
  EXPECT_EQ(Requests().size(), 2u);
  // The first reply frees room for the third.
  Message(FileReplyBody(std::string(k15, 'a')));
  // NextRequest is an index into the list, so 3 means all three files have been requested.
  EXPECT_EQ(DlgAccess::Reception(*m_pDlg).NextRequest(), 3);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].nMsgId, 65539u);
  EXPECT_EQ(wire::GetU32(reqs[2].body.data() + 8), 3u);
  EXPECT_EQ(DlgAccess::Reception(*m_pDlg).BytesInFlight(), static_cast<int32_t>(2 * k15));
}

TEST_F(FlowTest, ErrorRepliesAndShortAndUnknownBodies) {
  struct Case {
    Bytes body;
    std::vector<std::string> boxes;
    bool bQuits;
  } cases[] = {
      {Bytes(7, 0xFF), {}, false},
      {ErrorReplyBody(1044, 102), {}, true},
      {ErrorReplyBody(1045, 102), {"错误：升级文件未找到，请重新升级[102]"}, true},
      {ErrorReplyBody(1045, -5), {"错误：通信时发生了未知的错误[-5]"}, true},
      {Bytes{3, 0, 0, 0, 0, 0, 0, 0}, {"服务端发来不正确的数据包"}, true},
  };
  for (auto& c : cases) {
    FakeWindowReset();
    EXPECT_TRUE(Message(c.body));
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_EQ(m_wnd.m_quitCode.has_value(), c.bQuits);
    if (c.bQuits) {
      EXPECT_EQ(*m_wnd.m_quitCode, -1);
    }
  }
  EXPECT_FALSE(DlgAccess::Session(*m_pDlg).OnSocketMessage(nullptr, 10, 1));
  Bytes one(1, 0);
  EXPECT_FALSE(DlgAccess::Session(*m_pDlg).OnSocketMessage(one.data(), 0, 1));
  ByteBuffer none;  // refused, and left as it came
  EXPECT_FALSE(DlgAccess::Session(*m_pDlg).OnSocketMessageBuffer(none, 3));
}

TEST_F(FlowTest, FileRepliesOutOfSequenceOrUndecodable) {
  // With no list yet, no file is awaited, so any file reply is out of sequence.
  Message(FileReplyBody("x"));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"请求文件序列出现错误"}));
  FakeWindowReset();
  Message(
      ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b"}}, {}));
  Bytes bad = FileReplyBody("abc", 0, 1);  // stored with a wrong size
  EXPECT_TRUE(Message(bad));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"解压缩文件失败"}));
  // Failed decompression stops the flow but leaves the window open, with no quit code.
  EXPECT_FALSE(m_wnd.m_quitCode);
  EXPECT_EQ(m_wnd.OutcomesOf(InstallOutcome::Kind::kStopped), 1u);
  EXPECT_EQ(DlgAccess::Reception(*m_pDlg).FilesReceived(), 0);
  // The flow has stopped: a later reply is not taken for the refused file.
  FakeWindowReset();
  Message(FileReplyBody("abc"));
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(DlgAccess::Reception(*m_pDlg).FilesReceived(), 0);
}

TEST_F(FlowTest, TruncatedFileRepliesAndEmptyFiles) {
  Message(
      ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b"}}, {}));
  Bytes truncated = FileReplyBody("abc");
  truncated.pop_back();
  Message(truncated);
  EXPECT_EQ(m_wnd.m_boxes.back().strText, "数据格式不正确");
  // An empty stored file is accepted.
  FakeWindowReset();
  // The truncated reply neither stopped the flow nor used up a file: "a" is still awaited, so
  // these two replies complete both.
  Message(FileReplyBody("abc"));
  Message(FileReplyBody(""));
  EXPECT_EQ(DlgAccess::Reception(*m_pDlg).FilesReceived(), 2);
}

TEST_F(FlowTest, ProgressFollowsFramesAndNeverDividesByZero) {
  Message(ListReplyBody(
      {}, {{13, 5356}},
      {FileSpec{.name = "a", .transferSize = 400}, FileSpec{.id1 = 2, .name = "b", .transferSize = 400}}, {}));
  DlgAccess::Session(*m_pDlg).OnSocketProgress(9, 4, 0, 100);
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "12.50%");
  EXPECT_EQ(m_wnd.Control(kIdProgress)->nPos, 12);
  DlgAccess::Session(*m_pDlg).OnSocketProgress(9, 4, 3, 100);
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "50.00%");
}

TEST_F(FlowTest, ProgressWithEveryListedSizeZero) {
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a"}, FileSpec{.id1 = 2, .name = "b"}}, {}));
  DlgAccess::Session(*m_pDlg).OnSocketProgress(9, 1, 0, 100);
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "0.00%");
  Message(FileReplyBody(""));
  Message(FileReplyBody(""));
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "100%");
  EXPECT_EQ(m_wnd.Control(kIdProgress)->nPos, 100);
}

}  // namespace veltroy::flowtest
