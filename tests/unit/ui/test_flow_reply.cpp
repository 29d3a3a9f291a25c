#include <zlib.h>

#include "flow_support.h"
#include "install/request.h"
#include "platform/ui_texts.h"

namespace veltroy::flowtest {

TEST_F(FlowTest, OpeningFrameAndListRequestOnConnectAndReady) {
  m_pDlg->OnSocketConnect(m_pDlg->m_pSocket.get(), 0);
  m_pDlg->OnSocketReady(m_pDlg->m_pSocket.get());
  auto reqs = Requests();
  ASSERT_EQ(m_controlFrames.size(), 1u);
  Bytes want = BuildOpeningFrame({5356}, NowLocalStamp());
  ASSERT_EQ(m_controlFrames[0].size(), 205u);
  // Everything but the clock fields is fixed.
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 88, m_controlFrames[0].begin()));
  EXPECT_TRUE(std::equal(want.begin() + 96, want.end(), m_controlFrames[0].begin() + 96));
  EXPECT_EQ(m_pDlg->m_pSocket->FrameSize(2), 4096);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].nKind, 51000u);
  EXPECT_EQ(reqs[0].nMsgId, 65537u);
  auto list = BuildListRequest();
  EXPECT_EQ(reqs[0].body, Bytes(list.begin(), list.end()));
  EXPECT_TRUE(m_wnd.m_boxes.empty());
}

TEST_F(FlowTest, ConnectFailureAndNullSockets) {
  std::vector<std::string> details;
  m_pDlg->m_fnDetail = [&](const std::string& s) { details.push_back(s); };
  m_pDlg->OnSocketConnect(nullptr, 0);
  m_pDlg->OnSocketReady(nullptr);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(m_controlFrames.empty());
  m_pDlg->OnSocketConnect(m_pDlg->m_pSocket.get(), 10061);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"网络错误(10061)，请检查您的网络。"}));
  EXPECT_EQ(m_wnd.m_boxes[0].strCaption, "setup");
  // The box keeps the product's words; the face is told the server and what
  // the code means.
  const ServerEntry server = m_pDlg->m_pSocket->CurrentServer();
  EXPECT_EQ(details, (std::vector<std::string>{FormatText(UiText::kNetworkErrorDetail, 10061,
                                                          (server.host + ":" + std::to_string(server.port)).c_str(),
                                                          NetworkErrorWords(10061).c_str())}));
  EXPECT_EQ(m_wnd.m_quitCode, -1);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(m_controlFrames.empty());
}

TEST_F(FlowTest, CloseWithCodeZeroStopsQuietlyAndTellsTheFace) {
  int nStopped = 0;
  m_pDlg->m_fnFlowStopped = [&] { ++nStopped; };
  std::vector<std::string> details;
  m_pDlg->m_fnDetail = [&](const std::string& s) { details.push_back(s); };
  CClientSocket* p = m_pDlg->m_pSocket.get();
  m_pDlg->OnSocketClose(p, 0);
  EXPECT_FALSE(m_pDlg->m_pSocket);
  EXPECT_TRUE(m_wnd.m_boxes.empty());
  EXPECT_FALSE(m_wnd.m_quitCode);
  EXPECT_EQ(nStopped, 1);
  ASSERT_EQ(details.size(), 1u);  // which server ended it
  EXPECT_NE(details[0].find("127.0.0.1:"), std::string::npos) << details[0];
  // A second report from the same socket finds nothing to release.
  m_pDlg->OnSocketClose(p, 4405);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"网络错误(4405)，请检查您的网络。"}));
  EXPECT_EQ(m_wnd.m_quitCode, -1);
  // No request after the socket went: the server's acceptance sends nothing.
  m_pDlg->OnSocketReady(p);
  EXPECT_EQ(m_wnd.m_boxes.size(), 1u);
}

TEST_F(FlowTest, ListReplyLengthMustMatch) {
  Bytes body =
      ListReplyBody({13}, {{13, 5356}}, {FileSpec{.name = "a"}, FileSpec{.id1 = 2, .name = "b"}}, {{13, "$ROOT$\\"}});
  ASSERT_EQ(body.size(), 3500u);
  for (int delta : {-1, 1}) {
    Bytes b = body;
    b.resize(b.size() + delta);
    EXPECT_TRUE(Message(b));
  }
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"数据格式不正确", "数据格式不正确"}));
  EXPECT_EQ(m_wnd.m_boxes[0].strCaption, "错误");
  EXPECT_EQ(m_wnd.m_quitCode, -1);
  EXPECT_TRUE(m_pDlg->m_Files.empty());
}

TEST_F(FlowTest, FlagsAndProductsDecideWhichFilesAreTaken) {
  std::vector<FileSpec> files;
  for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 8u})
    files.push_back(FileSpec{.id1 = 100 + flags, .name = "f", .flags = flags, .transferSize = 10});
  files.push_back(FileSpec{.productId = 999, .id1 = 200, .name = "other group", .transferSize = 10});
  files.push_back(FileSpec{.productId = 777, .id1 = 201, .name = "no product record", .transferSize = 10});
  Bytes body = ListReplyBody({13, 14}, {{13, 5356}, {14, 999}}, files, {{13, "$ROOT$\\"}, {14, "$ROOT$\\X\\"}}, 1);
  EXPECT_TRUE(Message(body));
  std::vector<uint32_t> taken;
  for (const auto& f : m_pDlg->m_Files) taken.push_back(f.fileId1);
  EXPECT_EQ(taken, (std::vector<uint32_t>{100, 101, 103, 104}));  // release build
  EXPECT_EQ(m_pDlg->m_Files[3].flags, 0u);                        // bit 2 cleared
  EXPECT_EQ(m_pDlg->m_nTotalBytes, 40u);
  EXPECT_EQ(m_pDlg->m_Products.size(), 1u);
  EXPECT_EQ(m_pDlg->m_Groups.size(), 1u);
  EXPECT_EQ(m_pDlg->m_Dirs.size(), 1u);
  EXPECT_EQ(m_pDlg->m_Extras.size(), 1u);
  // Every taken file is requested (all fit the window), ids rising by one.
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].nMsgId, 65537u + i);
    EXPECT_EQ(wire::GetU32(reqs[i].body.data() + 8), taken[i]);
  }
}

TEST_F(FlowTest, TestBuildTakesTestOnlyFiles) {
  m_config.m_values[117] = "1";
  CSetupApp app(m_config, "setup.exe", [] { return true; });
  ASSERT_TRUE(app.LoadConfiguration(m_face));
  CSetupDlg dlg(app, &app.m_Servers, m_wnd);
  dlg.m_pSocket = std::move(m_pDlg->m_pSocket);
  std::vector<FileSpec> files;
  for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 8u})
    files.push_back(FileSpec{.id1 = 100 + flags, .name = "f", .flags = flags, .transferSize = 1});
  Bytes body = ListReplyBody({}, {{13, 5356}}, files, {});
  dlg.OnSocketMessage(body.data(), static_cast<int>(body.size()), 1);
  std::vector<uint32_t> taken;
  for (const auto& f : dlg.m_Files) taken.push_back(f.fileId1);
  EXPECT_EQ(taken, (std::vector<uint32_t>{100, 102, 103, 104}));
  dlg.m_pSocket.reset();
}

TEST_F(FlowTest, WindowOfTwoMebibytes) {
  const uint32_t k15 = 1572864;  // 1.5 MiB
  Bytes body = ListReplyBody(
      {}, {{13, 5356}},
      {FileSpec{.id1 = 1, .name = "a", .transferSize = k15}, FileSpec{.id1 = 2, .name = "b", .transferSize = k15},
       FileSpec{.id1 = 3, .name = "c", .transferSize = k15}},
      {});
  Message(body);
  EXPECT_EQ(m_pDlg->m_nNextRequest, 2);
  EXPECT_EQ(Requests().size(), 2u);
  // The first reply frees room for the third.
  Message(FileReplyBody(std::string(k15, 'a')));
  EXPECT_EQ(m_pDlg->m_nNextRequest, 3);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].nMsgId, 65539u);
  EXPECT_EQ(wire::GetU32(reqs[2].body.data() + 8), 3u);
  EXPECT_EQ(m_pDlg->m_nBytesInFlight, static_cast<int32_t>(2 * k15));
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
  EXPECT_FALSE(m_pDlg->OnSocketMessage(nullptr, 10, 1));
  Bytes one(1, 0);
  EXPECT_FALSE(m_pDlg->OnSocketMessage(one.data(), 0, 1));
}

TEST_F(FlowTest, FileRepliesOutOfSequenceOrUndecodable) {
  int nStopped = 0;
  m_pDlg->m_fnFlowStopped = [&] { ++nStopped; };
  Message(FileReplyBody("x"));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"请求文件序列出现错误"}));
  FakeWindowReset();
  Message(
      ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b"}}, {}));
  Bytes bad = FileReplyBody("abc", 0, 1);  // stored with a wrong size
  EXPECT_TRUE(Message(bad));
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"解压缩文件失败"}));
  EXPECT_FALSE(m_wnd.m_quitCode);
  EXPECT_EQ(nStopped, 1);
  EXPECT_EQ(m_pDlg->m_nFilesReceived, 0);
  Bytes truncated = FileReplyBody("abc");
  truncated.pop_back();
  Message(truncated);
  EXPECT_EQ(m_wnd.m_boxes.back().strText, "数据格式不正确");
  // An empty stored file is accepted.
  FakeWindowReset();
  Message(FileReplyBody("abc"));
  Message(FileReplyBody(""));
  EXPECT_EQ(m_pDlg->m_nFilesReceived, 2);
}

TEST_F(FlowTest, ProgressFollowsFramesAndNeverDividesByZero) {
  Message(ListReplyBody(
      {}, {{13, 5356}},
      {FileSpec{.name = "a", .transferSize = 400}, FileSpec{.id1 = 2, .name = "b", .transferSize = 400}}, {}));
  m_pDlg->OnSocketProgress(9, 4, 0, 100);
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "12.50%");
  EXPECT_EQ(m_wnd.Control(kIdProgress)->nPos, 12);
  m_pDlg->OnSocketProgress(9, 4, 3, 100);
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "50.00%");
}

TEST_F(FlowTest, ProgressWithEveryListedSizeZero) {
  Message(ListReplyBody({}, {{13, 5356}}, {FileSpec{.name = "a"}, FileSpec{.id1 = 2, .name = "b"}}, {}));
  m_pDlg->OnSocketProgress(9, 1, 0, 100);
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "0.00%");
  Message(FileReplyBody(""));
  Message(FileReplyBody(""));
  EXPECT_EQ(m_wnd.Text(kIdFileSize), "100%");
  EXPECT_EQ(m_wnd.Control(kIdProgress)->nPos, 100);
}

}  // namespace veltroy::flowtest

namespace veltroy::flowtest {

// Delivered as a block, a stored file's bytes stay in the message block (it
// is taken, not copied); a decoded file keeps its decoder's block and the
// message goes back to the socket; a refused message is left as it came.
TEST_F(FlowTest, StoredFilesKeepTheMessageBlockItself) {
  Message(ListReplyBody(
      {}, {{13, 5356}},
      {FileSpec{.name = "a", .transferSize = 3}, FileSpec{.id1 = 2, .name = "b"}, FileSpec{.id1 = 3, .name = "c"}},
      {}));
  const Bytes stored = FileReplyBody("abc");
  ByteBuffer first = ByteBuffer::CopyOf(stored.data(), stored.size());
  const uint8_t* pBlock = first.data();
  ASSERT_TRUE(m_pDlg->OnSocketMessageBuffer(first, 1));
  EXPECT_TRUE(first.empty());  // taken
  const FileContent& a = m_pDlg->m_Files[0].content;
  EXPECT_EQ(a.data(), pBlock + 25);
  EXPECT_EQ(std::string(a.data(), a.data() + a.size()), "abc");

  Bytes zlib(64, 0);
  uLongf nZ = zlib.size();
  ASSERT_EQ(compress(zlib.data(), &nZ, reinterpret_cast<const Bytef*>("defdefdef"), 9), Z_OK);
  zlib.resize(nZ);
  Bytes packed = FileReplyBody(std::string(zlib.begin(), zlib.end()), 3, 9 - static_cast<long>(nZ));
  ByteBuffer second = ByteBuffer::CopyOf(packed.data(), packed.size());
  ASSERT_TRUE(m_pDlg->OnSocketMessageBuffer(second, 2));
  EXPECT_FALSE(second.empty());  // the socket frees it
  const FileContent& b = m_pDlg->m_Files[1].content;
  EXPECT_EQ(std::string(b.data(), b.data() + b.size()), "defdefdef");

  ByteBuffer none;
  EXPECT_FALSE(m_pDlg->OnSocketMessageBuffer(none, 3));
}

}  // namespace veltroy::flowtest
