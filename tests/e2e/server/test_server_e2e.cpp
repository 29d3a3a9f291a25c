// veltroy-server as a process on loopback, driven by a raw protocol client.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "app/build_config.h"
#include "msg/md5.h"
#include "msg/wire.h"
#include "platform/codepage.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

using namespace veltroy::wire;

// Turns GBK text from a list into UTF-8 so it can be compared with labels in the test. A failed
// conversion marks the test as failed but doesn't stop it; the caller then goes on with whatever
// was converted.
std::string Utf8(const std::string& strGbk) {
  std::string s;
  EXPECT_TRUE(GbkToUtf8(strGbk, s));
  return s;
}

// Each case runs its own server over the same tree, checks the list's records by offset, then
// fetches each listed file and compares the decoded reply with both the tree and what the list
// promised.
TEST(ServerE2E, ServesListAndEveryFileByMethodWithAndWithoutCipher) {
  Release rel;
  // No key is passed to the server here, so an enciphered reply can be read only if the server
  // falls back on the key built into it. The key is handed to the reader in the clear cases too,
  // where the message itself says it is not enciphered.
  const std::array<uint8_t, 16> key = GetBuildConstants().cipherKey;
  struct Case {
    const char* pszMethod;
    bool bCipher;
    int nForced;  // wire method every non-empty file must use, or -1
  } cases[] = {{"auto", false, -1},       {"auto", true, -1},           {"stored", false, kMethodStored},
               {"lzo", true, kMethodLzo}, {"gzip", false, kMethodGzip}, {"zlib", true, kMethodZlib}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pszMethod) + (c.bCipher ? " cipher" : " clear"));
    // The frame size comes back from Open() and caps the frames of the replies below. The managed
    // directory is what puts the one directory record in the list.
    std::vector<std::string> extra = {"--method", c.pszMethod,     "--frame-size",
                                      "4096",     "--managed-dir", "$ROOT$\\Plugins\\"};
    if (c.bCipher) extra.push_back("--cipher");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, extra), rel.Log())) << srv.Log();
    RawClient cli(srv.Port());
    ASSERT_EQ(cli.Open(), 4096);

    cli.SendList(0x10001);
    Message m;
    ASSERT_TRUE(cli.ReadMessage(m, &key));
    EXPECT_EQ(m.nMsgId, 0x10001u);
    EXPECT_EQ(m.nCipher, c.bCipher ? 1 : 0);
    EXPECT_NE(m.nCompression, 0) << "a list of mostly zero bytes is sent compressed";
    std::array<uint32_t, 5> counts{};
    std::vector<FileRecordView> files;
    ASSERT_TRUE(ParseList(m.body, counts, files));
    // The counts are, in order, groups, products, files, managed directories and extra records;
    // the tree holds four files and nothing asks for an extra.
    EXPECT_EQ(counts, (std::array<uint32_t, 5>{1, 1, 4, 1, 0}));
    EXPECT_EQ(GetU32(&m.body[kListHeaderSize]), 13u);              // group record
    EXPECT_EQ(GetU32(&m.body[kListHeaderSize + 673]), 13u);        // product record: group
    EXPECT_EQ(GetU32(&m.body[kListHeaderSize + 673 + 4]), 5356u);  // product record: product
    // Records follow the header without gaps, so the directory record comes after one group (673
    // bytes), one product (382) and four files (815 each): 673 + 382 + 3260 = 4315 bytes past the
    // header. Another file in the tree would move it by 815.
    const uint8_t* pDir = &m.body[kListHeaderSize + 673 + 382 + 4 * 815];
    EXPECT_EQ(GetU32(pDir), 13u);
    EXPECT_STREQ(reinterpret_cast<const char*>(pDir + 4), "$ROOT$\\Plugins\\");

    // Request ids go on from the list's 0x10001. The reply must carry its request's id, and the
    // check of that id below is also what advances the counter.
    uint32_t nId = 0x10002;
    for (const FileRecordView& f : files) {
      const std::string strLabel = Utf8(f.strDir) + Utf8(f.strName);
      SCOPED_TRACE(strLabel);
      // Looked up with count() first, because operator[] on a missing label would quietly insert
      // an empty file and compare against that.
      ASSERT_TRUE(rel.files.count(strLabel));
      const std::string& strContent = rel.files[strLabel];
      EXPECT_EQ(f.nProductId, 5356u);
      EXPECT_EQ(f.nFlags, 0u);
      // For a scanned tree the list value is the plain size of the file and the list bytes are the
      // MD5 of its plain content, whatever method or cipher carries it.
      EXPECT_EQ(f.nListValue, strContent.size());
      uint8_t md5[16];
      Md5Digest(reinterpret_cast<const uint8_t*>(strContent.data()), strContent.size(), md5);
      EXPECT_EQ(0, std::memcmp(md5, f.listBytes.data(), 16));

      cli.SendFile(nId, f.nId1, f.nId2);
      Message r;
      ASSERT_TRUE(cli.ReadMessage(r, &key));
      EXPECT_EQ(r.nMsgId, nId++);
      EXPECT_LE(r.nLargestFrame, 4096u);
      EXPECT_EQ(r.nCipher, c.bCipher ? 1 : 0);
      std::string strGot;
      uint8_t nMethod = 0;
      ASSERT_TRUE(DecodeFileReply(r.body, strGot, nMethod));
      EXPECT_EQ(strGot, strContent);
      // The list states the encoded size in advance; it has to agree with the data size in the
      // reply, not with the size of the plain content.
      EXPECT_EQ(f.nTransferSize, GetU32(&r.body[kFileReplyDataSizeOff]));
      // A forced method is not demanded of these files: an empty one under any method, and the
      // blob under lzo only. With gzip or zlib forced, the blob must still use that method.
      const bool bCannotCarry =
          strContent.empty() || (c.nForced == kMethodLzo && strLabel.find("blob") != std::string::npos);
      if (c.nForced >= 0 && !bCannotCarry) {
        EXPECT_EQ(nMethod, c.nForced);
      }
      // With auto the server chooses. Only Game.exe is held to being compressed; for the other
      // non-empty files either outcome passes.
      if (c.nForced < 0 && strLabel == "$ROOT$\\Game.exe") {
        EXPECT_NE(nMethod, kMethodStored);
      }
      // Holds for forced methods as well: with zlib forced, an empty file is still sent as stored.
      if (strContent.empty()) {
        EXPECT_EQ(nMethod, kMethodStored);
      }
    }
    EXPECT_EQ(srv.Stop(), 0);
  }
}

TEST(ServerE2E, CipherKeyCanBeSetOnTheCommandLineOrInAFile) {
  Release rel;
  const std::string strHex = "000102030405060708090a0b0c0d0e0f";
  const std::array<uint8_t, 16> key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The file ends in a newline, as an editor would leave it, so reading the key has to cope with
  // more than the 32 hex digits.
  const auto keyFile = rel.dir.Write("key.txt", strHex + "\n");
  const std::vector<std::string> forms[] = {{"--cipher-key", strHex}, {"--cipher-key-file", keyFile.string()}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form[0]);
    std::vector<std::string> extra = {"--cipher"};
    extra.insert(extra.end(), form.begin(), form.end());
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, extra), rel.Log())) << srv.Log();
    RawClient cli(srv.Port());
    ASSERT_NE(cli.Open(), 0);
    cli.SendList(0x10001);
    Message m;
    // The list decodes here only if the server took the same 16 bytes from the option or the file
    // as the array above holds.
    ASSERT_TRUE(cli.ReadMessage(m, &key));
    std::array<uint32_t, 5> counts{};
    std::vector<FileRecordView> files;
    EXPECT_TRUE(ParseList(m.body, counts, files));
    EXPECT_EQ(srv.Stop(), 0);
    // Searched after Stop(), so the log covers the whole run, from start-up to shutdown.
    EXPECT_EQ(srv.Log().find(strHex), std::string::npos) << "the key is never logged";
  }
}

TEST(ServerE2E, AnInstallerLeavingAfterTheEncipheredListIsLoggedAsAPossibleKeyMismatch) {
  // The installer of another key cannot decipher the list and hangs up
  // without a word: the server's end line says what may be wrong. Not when
  // the key is not the likely cause: another installer went on after the
  // same list (so this one may have had every file already), or the list is
  // signed (this one may have refused it).
  const char* kHint = "its cipher key and this server's may differ";
  const std::string strKeyHex = "000102030405060708090a0b0c0d0e0f";
  const std::array<uint8_t, 16> key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Only the first case expects the hint. Each of the others changes one thing that makes a key
  // mismatch an unlikely or impossible cause.
  const struct {
    const char* pszName;
    bool bCipher, bSigned, bAnotherFetched, bHint;
  } cases[] = {
      {"enciphered", true, false, false, true},
      {"in the clear", false, false, false, false},
      {"enciphered, after another installer fetched a file", true, false, true, false},
      {"enciphered and signed", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    Release rel;
    std::vector<std::string> extra = {"--cipher-key", strKeyHex};
    if (c.bCipher) extra.push_back("--cipher");
    if (c.bSigned) {
      const auto keyFile = rel.dir.Write("release.key", std::string(64, '7') + "\n");
      extra.insert(extra.end(), {"--signing-key", keyFile.string(), "--release-serial", "1"});
    }
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel, extra), rel.Log())) << srv.Log();
    // This installer connects, fetches one file and is gone before the next one opens. Its own end
    // line counts one file, so it can't be taken for the line waited for below.
    if (c.bAnotherFetched) {
      RawClient cli(srv.Port());
      ASSERT_NE(cli.Open(), 0);
      cli.SendList(0x10001);
      Message m;
      ASSERT_TRUE(cli.ReadMessage(m, &key));
      std::array<uint32_t, 5> counts{};
      std::vector<FileRecordView> files;
      ASSERT_TRUE(ParseList(m.body, counts, files));
      cli.SendFile(0x10002, files.at(0).nId1, files.at(0).nId2);
      ASSERT_TRUE(cli.ReadMessage(m, &key));
    }
    const bool bCipher = c.bCipher;
    {
      // The block ends the connection: the server writes its end line only once the client has
      // hung up, so the wait for that line has to come after it.
      RawClient cli(srv.Port());
      ASSERT_NE(cli.Open(), 0);
      cli.SendList(0x10001);
      // Read with a key other than the server's: the list does not decode.
      const std::array<uint8_t, 16> otherKey{};
      Message m;
      // An enciphered list must fail to read with the wrong key, while a list in the clear reads
      // the same whichever key is given.
      EXPECT_EQ(cli.ReadMessage(m, &otherKey), !bCipher);
    }
    // Waiting for this text also fixes the order: the hint belongs to the end of the connection,
    // so looking for it earlier could miss it and pass the cases that expect none.
    ASSERT_TRUE(srv.WaitForLog(" files 0 bytes")) << srv.Log();  // the end of the one that fetched nothing
    EXPECT_EQ(srv.Log().find(kHint) != std::string::npos, c.bHint) << srv.Log();
    EXPECT_EQ(srv.Stop(), 0);
  }
}

// All requests go over one connection, so each reply also shows that the error before it did not
// cost the client its connection.
TEST(ServerE2E, AnswersBadRequestsWithErrorRepliesAndStaysUp) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel), rel.Log()));
  RawClient cli(srv.Port());
  ASSERT_NE(cli.Open(), 0);
  // A request body is a kind, its own length in bytes and the arguments, each 32 bits. A list
  // request is kind 1 with 12 bytes, a file request kind 2 with 16. So {1, 13, 0} is 12 bytes
  // claiming 13, and {2, 16, 1} is 12 bytes claiming 16.
  const struct {
    std::vector<uint8_t> body;
    uint32_t nCode;
  } cases[] = {
      {U32s({1, 13, 0}), kErrWrongLength},          // length field wrong
      {U32s({1, 12, 0, 0}), kErrWrongLength},       // body too long for a list request
      {U32s({2, 16, 1}), kErrWrongLength},          // file request too short
      {U32s({1}), kErrWrongLength},                 // not even a kind and a length
      {U32s({7, 12, 0}), kErrUnknownKind},          // unknown request kind
      {U32s({2, 16, 999, 999}), kErrFileNotFound},  // unknown file
  };
  uint32_t nId = 0x20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nCode);
    cli.SendMessage(++nId, c.body);
    Message m;
    ASSERT_TRUE(cli.ReadMessage(m));
    EXPECT_EQ(m.nMsgId, nId);
    // Fatal, unlike the checks around it, because the error code is read at a fixed offset and a
    // shorter body would be read past its end.
    ASSERT_GE(m.body.size(), kErrorReplyMinSize);
    EXPECT_EQ(GetU32(m.body.data()), kReplyError);
    EXPECT_EQ(GetU32(&m.body[kErrorCodeOff]), c.nCode);
  }
  // A request split over several small frames is reassembled.
  cli.SendMessage(++nId, U32s({1, 12, 0}), 51000, 28);
  Message m;
  ASSERT_TRUE(cli.ReadMessage(m));
  // A list in answer shows both that the pieces were joined and that the connection outlived the
  // six errors.
  EXPECT_EQ(GetU32(m.body.data()), kReplyList);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(ServerE2E, RefusesMalformedOpeningFramesAndCloses) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel), rel.Log()));
  const std::vector<uint8_t> good = RawClient::OpeningFrame({5356});
  // Copies the valid frame, lets fn spoil the copy and returns it, so each case built this way
  // differs from an acceptable opening only in what its name says.
  auto with = [&](auto fn) {
    std::vector<uint8_t> f = good;
    fn(f);
    return f;
  };
  const struct {
    const char* pszWhat;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"version 2", with([](auto& f) { f[12] = 2; })},
      {"type 2", with([](auto& f) { f[13] = 2; })},
      {"body length", with([](auto& f) { PutU16(&f[10], 100); })},
      {"product count", with([](auto& f) { PutU32(&f[187], 2); })},
      {"field 84", with([](auto& f) { PutU32(&f[84], 1); })},
      {"too short", with([](auto& f) {
         // Both length fields are made to fit the cut: 20 bytes in all, 10 after the frame's
         // 10-byte head. Left alone they would contradict the frame's real size, and the case
         // would no longer be about shortness.
         f.resize(20);
         PutU16(&f[8], 20);
         PutU16(&f[10], 10);
       })},
      {"message frame first", U32s({0x10001, 0x001C0001, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    RawClient cli(srv.Port());
    // Sent as raw bytes instead of through Open(), which builds a valid opening frame of its own.
    cli.SendBytes(c.frame);
    Frame f;
    ASSERT_TRUE(cli.ReadFrame(f));
    EXPECT_EQ(f.nId, 0u);
    EXPECT_EQ(f.nLength, kOpenRefuseLength);
    // Bytes 12 and 13 are the version and type, at the same offsets the first two cases spoil. The
    // refusal carries version 1 even when the client claimed version 2.
    EXPECT_EQ(f.bytes[12], 1);
    EXPECT_EQ(f.bytes[13], kOpenTypeRefuse);
    EXPECT_TRUE(cli.WaitClosed());
  }
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_NE(srv.Log().find("refused: opening frame version 2"), std::string::npos) << srv.Log();
}

// Two degrees of trouble: a message of a kind the server does not take is answered with a status
// frame and the connection lives on, while a breach of the framing rules ends it.
TEST(ServerE2E, RefusedKindGetsStatusAndViolationsClose) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel), rel.Log()));
  {
    RawClient cli(srv.Port());
    ASSERT_NE(cli.Open(), 0);
    // The body is a correct list request; only the kind, 777, is wrong, so the refusal can't be
    // blamed on the content.
    cli.SendMessage(0x10005, U32s({1, 12, 0}), 777);
    Frame f;
    ASSERT_TRUE(cli.ReadFrame(f));
    // Only the number part of the id is compared. The refused message is named inside the frame,
    // in a field of its own.
    EXPECT_EQ(f.nId & kIdNumberMask, kCtlStatus);
    ASSERT_EQ(f.nLength, kStatusFrameSize);
    EXPECT_EQ(GetU32(&f.bytes[kStatusMsgIdOff]), 0x10005u);
    EXPECT_EQ(GetU16(&f.bytes[kStatusCodeOff]), kStatusKindRefused);
    cli.SendList(0x10006);  // still up
    Message m;
    ASSERT_TRUE(cli.ReadMessage(m));
    EXPECT_EQ(m.nMsgId, 0x10006u);
  }
  // The rows given as bytes spell out a frame head, low byte first: a 4-byte id, then count, index
  // and length of 2 bytes each. The last row is a keep-alive of the right length, 10, with nothing
  // wrong but its count of 2 where 1 is expected.
  const struct {
    const char* pszWhat;
    std::vector<uint8_t> bytes;
  } violations[] = {
      {"second opening frame", RawClient::OpeningFrame({5356})},
      {"fragment of an unknown message", U32s({0x10009, 0x000E0102, 0})},
      {"server class message", U32s({0x80010000, 0x000E0001, 0})},
      {"status frame of 17 bytes", {2, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"keep-alive with count 2", {1, 0, 0, 0, 2, 0, 0, 0, 10, 0}},
  };
  for (const auto& v : violations) {
    SCOPED_TRACE(v.pszWhat);
    // Each violation costs its connection, so each needs a new one; that it opens also shows the
    // server survived the one before.
    RawClient cli(srv.Port());
    ASSERT_NE(cli.Open(), 0);
    cli.SendBytes(v.bytes);
    EXPECT_TRUE(cli.WaitClosed());
  }
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_NE(srv.Log().find("protocol violation"), std::string::npos);
}

TEST(ServerE2E, SendsKeepAlivesWhileIdle) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--keepalive", "1"}), rel.Log()));
  RawClient cli(srv.Port());
  ASSERT_NE(cli.Open(), 0);
  // Two in a row, with nothing sent by the client, show that keep-alives repeat. Each is a bare
  // 10-byte head with no body.
  for (int i = 0; i < 2; ++i) {
    Frame f;
    ASSERT_TRUE(cli.ReadFrame(f));
    EXPECT_EQ(f.nId, kCtlKeepAlive);
    EXPECT_EQ(f.nCount, 1);
    EXPECT_EQ(f.nIndex, 0);
    EXPECT_EQ(f.nLength, 10);
  }
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(ServerE2E, ClosesIdleConnectionsAndLogsOneLinePerConnection) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(
      srv.Start(QuickArgs(rel, {"--idle-timeout", "1", "--keepalive", "0", "--handshake-timeout", "1"}), rel.Log()));
  {
    // The opening has a time limit of its own. No products are known for such a connection, so its
    // log line shows a dash in their place and 0 bytes.
    RawClient silent(srv.Port());  // connects and never sends its opening frame
    EXPECT_TRUE(silent.WaitClosed());
  }
  {
    RawClient cli(srv.Port());
    // Two products are announced so that the log line has to show them joined by a comma.
    ASSERT_NE(cli.Open({5356, 7}), 0);
    cli.SendList(0x10001);
    Message m;
    ASSERT_TRUE(cli.ReadMessage(m));
    EXPECT_TRUE(cli.WaitClosed());  // the server gives up on the silent client
  }
  EXPECT_EQ(srv.Stop(), 0);
  const std::string strLog = srv.Log();
  // The pattern stops after "bytes " because this client did receive a list, whose size is not
  // pinned down here.
  EXPECT_NE(strLog.find("products 5356,7 files 0 bytes "), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("end idle time-out"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("products - files 0 bytes 0 duration"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("end no opening frame in time"), std::string::npos) << strLog;
}

TEST(ServerE2E, GivesUpOnAReaderThatStopsReading) {
  Release rel;
  // Far larger than the socket buffers are expected to hold. A reply that fitted into them would
  // be written whole, and the connection would not end as a stalled write.
  rel.Add("big.bin", "$ROOT$\\big.bin", Random(24'000'000, 5));
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--idle-timeout", "1", "--method", "stored"}), rel.Log()));
  RawClient cli(srv.Port());
  ASSERT_NE(cli.Open(), 0);
  std::array<uint32_t, 5> counts{};
  std::vector<FileRecordView> files;
  ASSERT_TRUE(cli.FetchList(0x10001, counts, files));
  for (const auto& f : files)
    if (f.strName == "big.bin") cli.SendFile(0x10002, f.nId1, f.nId2);
  // Nothing is read from now on: the reply fills the socket buffers and the
  // server's write stalls.
  EXPECT_TRUE(srv.WaitForLog("end write stalled")) << srv.Log();
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(ServerE2E, StartUpRefusesNamesGbkCannotHoldAndSkipsLinksOutOfTheTree) {
  {
    Release rel;
    rel.dir.Write("tree/smile-😀.txt", "x");
    ServerProcess srv;
    EXPECT_FALSE(srv.Start(QuickArgs(rel), rel.Log()));
    // Start() returns false when the server does not come up; the exit code then tells that it
    // gave up by itself. One unusable name is enough to stop the start, and the log has to name
    // the file.
    EXPECT_NE(srv.WaitExit(), 0);
    EXPECT_NE(srv.Log().find("smile-😀.txt"), std::string::npos) << srv.Log();
  }
  {
    Release rel;
    const auto outside = rel.dir.Write("outside/secret.txt", "secret");
    std::filesystem::create_symlink(outside, rel.dir.Path() / "tree" / "leak.txt");
    // Made the same way as leak.txt, but its target lies inside the tree. Only where a link leads
    // decides: this one is listed under its own name, the other is skipped with a warning while
    // the server still starts.
    std::filesystem::create_symlink(rel.dir.Path() / "tree" / "Game.exe", rel.dir.Path() / "tree" / "alias.exe");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(QuickArgs(rel), rel.Log()));
    RawClient cli(srv.Port());
    ASSERT_NE(cli.Open(), 0);
    std::array<uint32_t, 5> counts{};
    std::vector<FileRecordView> files;
    ASSERT_TRUE(cli.FetchList(0x10001, counts, files));
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.strName);
    EXPECT_EQ(std::count(names.begin(), names.end(), "leak.txt"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "alias.exe"), 1);
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_NE(srv.Log().find("leak.txt: symbolic link leads out of"), std::string::npos);
  }
}

TEST(ServerE2E, StopLetsRunningTransfersFinishThenExitsZero) {
  Release rel;
  const std::string strBig = Random(20'000'000, 11);
  rel.Add("big.bin", "$ROOT$\\big.bin", strBig);
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--frame-size", "4096", "--method", "stored"}), rel.Log()));
  // Both connections must be open before the signal: one will be in the middle of a reply, the
  // other without a request.
  RawClient busy(srv.Port()), idle(srv.Port());
  ASSERT_NE(busy.Open(), 0);
  ASSERT_NE(idle.Open(), 0);
  busy.SendList(0x10001);
  Message list;
  ASSERT_TRUE(busy.ReadMessage(list));
  std::array<uint32_t, 5> counts{};
  std::vector<FileRecordView> files;
  ASSERT_TRUE(ParseList(list.body, counts, files));
  const auto it = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.strName == "big.bin"; });
  ASSERT_NE(it, files.end());
  busy.SendFile(0x10002, it->nId1, it->nId2);
  Frame first;
  // At 4096 bytes a frame the 20,000,000 bytes take some 4,900 frames, so after the first one
  // nearly all of the reply is still to be sent when the signal arrives.
  ASSERT_TRUE(busy.ReadFrame(first));  // the transfer is under way
  srv.Signal(SIGTERM);
  // An installer between two requests is still served, then let go.
  idle.SendList(0x10005);
  Message again;
  ASSERT_TRUE(idle.ReadMessage(again));
  EXPECT_EQ(again.nMsgId, 0x10005u);
  EXPECT_TRUE(idle.WaitClosed()) << "a connection that asks for nothing more is closed";
  // The rest of the reply still arrives whole.
  std::vector<uint8_t> enc(first.bytes.begin() + 10, first.bytes.end());
  // The first frame tells how many make up the message; it was index 0, so reading goes on from 1.
  // Each frame's 10-byte head is dropped before its bytes are joined to the rest.
  for (uint16_t i = 1; i < first.nCount; ++i) {
    Frame f;
    ASSERT_TRUE(busy.ReadFrame(f)) << "frame " << i;
    ASSERT_EQ(f.nIndex, i);
    enc.insert(enc.end(), f.bytes.begin() + 10, f.bytes.end());
  }
  // The joined bytes are an 18-byte message head, a 25-byte file reply head and the content:
  // 20,000,043 in all. The content can be compared directly only because the method is stored and
  // no cipher is on.
  ASSERT_EQ(enc.size(), 18 + 25 + strBig.size());
  EXPECT_EQ(0, std::memcmp(enc.data() + 18 + 25, strBig.data(), strBig.size()));
  EXPECT_TRUE(busy.WaitClosed());
  // No further signal is sent: the server has to exit by itself once its last connection is
  // closed.
  EXPECT_EQ(srv.WaitExit(), 0);
  EXPECT_NE(srv.Log().find("files 1 bytes"), std::string::npos) << srv.Log();
  EXPECT_NE(srv.Log().find("end server stopping"), std::string::npos) << srv.Log();
}

TEST(ServerE2E, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  Release rel;
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--max-connections", "1"}), rel.Log()));
  RawClient first(srv.Port());
  ASSERT_NE(first.Open(), 0);
  RawClient second(srv.Port());
  // The opening is sent raw so that the refusal can be read as a frame and its type checked.
  second.SendBytes(RawClient::OpeningFrame({5356}));
  Frame f;
  ASSERT_TRUE(second.ReadFrame(f));  // refused: the installer shows error 4410
  EXPECT_EQ(f.nLength, kOpenRefuseLength);
  EXPECT_EQ(f.bytes[13], kOpenTypeRefuse);
  EXPECT_TRUE(second.WaitClosed());
  // The connection that holds the only place must not suffer from the one turned away.
  first.SendList(0x10001);
  Message m;
  EXPECT_TRUE(first.ReadMessage(m));
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_NE(srv.Log().find("end refused: connection limit 1 reached"), std::string::npos) << srv.Log();
}

TEST(ServerE2E, StartsTheStatisticsDispatcherBesideTheInstallServer) {
  Release rel;
  ServerProcess srv;
  const std::string strDb = (rel.dir.Path() / "stats.db").string();
  ASSERT_TRUE(srv.Start(QuickArgs(rel, {"--stats-listen", "127.0.0.1:0", "--stats-db", strDb}), rel.Log()))
      << srv.Log();
  // Port 0 lets the system choose, so the number printed on stdout is the only way to learn where
  // the dispatcher listens.
  const std::string strOut = srv.Stdout();
  const size_t nPos = strOut.find("statistics dispatcher on port ");
  ASSERT_NE(nPos, std::string::npos) << strOut;
  // 30 is the length of the text searched for, so the number starts right there; change the two
  // together. atoi gives 0 if no digits follow, which the next line catches.
  const int nStatsPort = std::atoi(strOut.c_str() + nPos + 30);
  ASSERT_GT(nStatsPort, 0);
  EXPECT_TRUE(RawClient(static_cast<uint16_t>(nStatsPort)).Connected());
  RawClient cli(srv.Port());
  EXPECT_NE(cli.Open(), 0);
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_TRUE(std::filesystem::exists(strDb));
}

// Runs the server's manifest command and returns its stdout.
std::string RunManifestScan(const std::string& strTree) {
  // Single quotes keep the shell from expanding $ROOT$ and from eating the backslashes. The tree's
  // path must therefore contain no single quote itself.
  const std::string strCmd = ServerBinary().string() + " manifest --scan '" + strTree +
                             "' --group 13 --product 5356 --managed-dir '$ROOT$\\Plugins\\'";
  // If the command can't be started, the result is an empty string, which the caller notices by
  // the missing [[file]] table.
  std::FILE* p = popen(strCmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its status, which is 0 only when it exited normally
  // with code 0.
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  return out;
}

TEST(ServerE2E, ServesAnEditedManifest) {
  Release rel;
  // The scan prints a complete manifest, so further tables can simply be appended to it and the
  // whole served as it is.
  std::string strManifest = RunManifestScan(rel.Tree());
  ASSERT_NE(strManifest.find("[[file]]"), std::string::npos) << strManifest;
  // A product maker's edits: explicit ids and list values for one more file,
  // flags, and an extra record.
  strManifest += "\n[[file]]\nsource = \"" + (rel.dir.Path() / "tree/Game.exe").string() +
                 "\"\ndir = '$ROOT$\\bin\\'\nname = \"Copy.exe\"\nproductId = 5356\nflags = 2\nlistValue = 77\n"
                 "listBytes = \"00112233445566778899aabbccddeeff\"\nfileId1 = 4000\nfileId2 = 5000\n"
                 "\n[[extra]]\ntext = \"hello\"\n";
  const auto path = rel.dir.Write("release.toml", strManifest);
  ServerProcess srv;
  ASSERT_TRUE(srv.Start({"--listen", "127.0.0.1:0", "--manifest", path.string()}, rel.Log())) << srv.Log();
  RawClient cli(srv.Port());
  ASSERT_NE(cli.Open(), 0);
  cli.SendList(0x10001);
  Message m;
  ASSERT_TRUE(cli.ReadMessage(m));
  std::array<uint32_t, 5> counts{};
  std::vector<FileRecordView> files;
  ASSERT_TRUE(ParseList(m.body, counts, files));
  // One file more than the tree's four, and the one extra record.
  EXPECT_EQ(counts, (std::array<uint32_t, 5>{1, 1, 5, 1, 1}));
  // The appended file is expected last, so the list has to keep the manifest's order.
  const FileRecordView& last = files.back();
  EXPECT_EQ(last.strDir, "$ROOT$\\bin\\");
  EXPECT_EQ(last.nFlags, 2u);
  // Values given in the manifest win over computed ones: 77 is not the size of Game.exe, and 0xff
  // is the last of the sixteen bytes written out above.
  EXPECT_EQ(last.nListValue, 77u);
  EXPECT_EQ(last.listBytes[15], 0xff);
  // The extra record's text begins 790 bytes before the end of the list and is read up to its
  // first zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m.body[m.body.size() - 790])), "hello");
  cli.SendFile(0x10002, 4000, 5000);
  Message r;
  ASSERT_TRUE(cli.ReadMessage(r));
  std::string strGot;
  uint8_t nMethod = 0;
  ASSERT_TRUE(DecodeFileReply(r.body, strGot, nMethod));
  // The source path decides the content and the name only the label, so Copy.exe delivers the
  // bytes of Game.exe.
  EXPECT_EQ(strGot, rel.files["$ROOT$\\Game.exe"]);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(ServerE2E, ManifestErrorsNameTheLine) {
  Release rel;
  // One text for each sort of mistake: an unknown key, a value out of range (a negative id gets
  // the same message as a non-integer), a missing key, and broken syntax, which is reported by
  // line number.
  const struct {
    const char* pszText;
    const char* pszExpect;
  } cases[] = {
      {"[[group]]\ngroupId = 1\ncolour = 3\n", "unknown key \"colour\""},
      {"[[product]]\ngroupId = -1\nproductId = 2\n", "\"groupId\" must be an integer"},
      {"[[file]]\nsource = \"x\"\ndir = \"d\"\n", "\"name\" is missing"},
      {"[[group]\n", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszText);
    const auto path = rel.dir.Write("bad.toml", c.pszText);
    ServerProcess srv;
    EXPECT_FALSE(srv.Start({"--listen", "127.0.0.1:0", "--manifest", path.string()}, rel.Log()));
    // Exit code 1 means the server refused the manifest and ended by itself, without ever
    // reporting a port.
    EXPECT_EQ(srv.WaitExit(), 1);
    EXPECT_NE(srv.Log().find(c.pszExpect), std::string::npos) << srv.Log();
  }
}

}  // namespace
}  // namespace veltroy::test
