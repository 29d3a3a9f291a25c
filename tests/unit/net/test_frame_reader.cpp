// The frame reader: whole frames out of a byte stream fed in chosen pieces.

#include <gtest/gtest.h>

#include "support_net.h"

namespace veltroy::nettest {
namespace {

class FrameReader : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // A new socket on a new pair (the reader keeps its state across Close).
  void Fresh() {
    peer.reset();
    pSock = std::make_unique<TestMsgSocket>(*loop);
    auto [a, b] = UnixPair();
    ASSERT_GE(a.Get(), 0);
    ASSERT_TRUE(pSock->Attach(a.Release()));
    peer = std::make_unique<Peer>(b.Release());
    // Set before the loop runs, so that the frames stop at the recorder and the message layer does
    // not judge them.
    pSock->recordFrames = true;
  }
  // Waits for the next read notification.
  bool OneNotification() {
    // Counts read notifications rather than frames, which lets a test look at the reader halfway
    // through a frame.
    const int before = pSock->receives;
    return WaitFor(*loop, [&] { return pSock->receives > before; });
  }

  // One loop serves all sockets that Fresh makes. It is declared first, so it outlives them.
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  std::unique_ptr<TestMsgSocket> pSock;
  std::unique_ptr<Peer> peer;
};

// A marker frame that shows the reader went on after the bytes under test.
const Bytes kMarker = Frame(0x10005, 1, 0, Bytes{0xAA});

struct StreamCase {
  const char* name;
  Bytes bytes;
  std::vector<Bytes> frames;  // expected at OnFrame, before the marker
  bool breaks;                // ends with OnBroken(0) instead of reaching the marker
};

TEST_F(FrameReader, StreamCases) {
  const Bytes body30 = Frame(0x10001, 1, 0, Noise(20));
  // The index check depends on there being a body: a bare header with index 3 of 1 is passed on,
  // while a frame with two body bytes and index 1 of 1 ends the connection. A keep-alive is
  // stricter and needs count 1 and index 0 although it has no body.
  const std::vector<StreamCase> cases = {
      {"keep-alive is absorbed", Header(1, 1, 0, 10), {}, false},
      {"keep-alive of another class is absorbed too", Header(0xC0000001, 1, 0, 10), {}, false},
      {"keep-alive with count 2 ends the connection", Header(1, 2, 0, 10), {}, true},
      {"keep-alive with index 1 ends the connection", Header(1, 1, 1, 10), {}, true},
      {"header-only frame reaches OnFrame even with index >= count",
       Header(0x10003, 1, 3, 10),
       {Header(0x10003, 1, 3, 10)},
       false},
      {"length 9 ends the connection", Header(0x10001, 1, 0, 9), {}, true},
      {"length 0 ends the connection", Header(0, 1, 0, 0), {}, true},
      {"index not below count ends the connection", Frame(0x10001, 1, 1, Bytes{1, 2}), {}, true},
      {"index below count is read", body30, {body30}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    TestMsgSocket& sock = *pSock;
    peer->Write(c.bytes);
    peer->Write(kMarker);
    // Stops at a break or at one frame more than expected. In a case that goes on, that extra
    // frame is the marker.
    ASSERT_TRUE(WaitFor(*loop, [&] { return !sock.broken.empty() || sock.frames.size() > c.frames.size(); }));
    if (c.breaks) {
      // One element means that the break was reported once, although the marker was still waiting
      // behind the bad bytes.
      EXPECT_EQ(sock.broken, std::vector<int>{0});
      EXPECT_FALSE(sock.IsOpen());
      EXPECT_EQ(sock.frames, c.frames);
    } else {
      EXPECT_TRUE(sock.broken.empty());
      std::vector<Bytes> want = c.frames;
      want.push_back(kMarker);
      EXPECT_EQ(sock.frames, want);
    }
  }
}

TEST_F(FrameReader, HeaderOneBytePerNotification) {
  TestMsgSocket& sock = *pSock;
  const Bytes f = Frame(0x10001, 1, 0, Bytes{1, 2, 3, 4});
  for (size_t i = 0; i < 10; ++i) {
    peer->Write(Bytes{f[i]});
    // Waiting after each byte keeps the bytes apart; written together, they could be taken in one
    // read.
    ASSERT_TRUE(OneNotification());
  }
  // Ten bytes complete the header, but the four body bytes are still to come.
  EXPECT_TRUE(sock.frames.empty());
  for (size_t i = 10; i < f.size(); ++i) {
    peer->Write(Bytes{f[i]});
    ASSERT_TRUE(OneNotification());
  }
  EXPECT_EQ(sock.frames, std::vector<Bytes>{f});
  EXPECT_TRUE(sock.broken.empty());
}

TEST_F(FrameReader, HeaderAndBodyInOneSegmentTakeTwoNotifications) {
  TestMsgSocket& sock = *pSock;
  const Bytes f = Frame(0x10001, 1, 0, Noise(300));
  peer->Write(f);
  ASSERT_TRUE(OneNotification());
  EXPECT_TRUE(sock.frames.empty());  // only the header so far
  // Nothing more was written: the body was left in the socket by the first read, and the loop
  // signals again for it.
  ASSERT_TRUE(OneNotification());
  EXPECT_EQ(sock.frames, std::vector<Bytes>{f});
}

TEST_F(FrameReader, ManyFramesInOneSegment) {
  TestMsgSocket& sock = *pSock;
  std::vector<Bytes> fs;
  for (uint16_t i = 0; i < 5; ++i) fs.push_back(Frame(0x10001 + i, 1, 0, Noise(i + 1, i)));
  fs.push_back(Header(1, 1, 0, 10));  // a keep-alive among them
  fs.push_back(Frame(0x20000, 1, 0, Noise(7)));
  peer->Write(Concat(fs));
  ASSERT_TRUE(WaitFor(*loop, [&] { return sock.frames.size() == 6; }));
  // Index 5 is the keep-alive, which the reader absorbs.
  fs.erase(fs.begin() + 5);
  EXPECT_EQ(sock.frames, fs);
  // Six frames at two each and one for the keep-alive make 13.
  EXPECT_EQ(sock.receives, 13);  // two per frame, one for the keep-alive
}

// The exemption compares the whole id with zero, so 0x40000000 is limited although its low bits
// are all zero.
TEST_F(FrameReader, LengthLimitExemptsOnlyIdZero) {
  struct Case {
    const char* name;
    uint32_t id;
    uint16_t length;
    bool breaks;
  };
  const Case cases[] = {
      {"message frame at the limit", 0x10001, 5120, false},
      {"message frame above the limit", 0x10001, 5121, true},
      {"id 0 up to 65535", 0, 65535, false},
      {"class bits set: not exempt", 0x40000000, 5121, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    TestMsgSocket& sock = *pSock;
    sock.SetMaxFrameLength(5120);
    // The header adds 10 bytes, so 65535 takes a body of 65525, the largest that the 16-bit length
    // field can describe.
    Bytes f = Frame(c.id, 1, 0, Noise(c.length - 10));
    // The header goes alone, to show that reading it does not yet break the connection even when
    // its length is above the limit.
    peer->Write(Bytes(f.begin(), f.begin() + 10));
    ASSERT_TRUE(OneNotification());
    EXPECT_TRUE(sock.broken.empty());  // decided at the next notification
    peer->Write(Bytes(f.begin() + 10, f.end()));
    ASSERT_TRUE(WaitFor(*loop, [&] { return !sock.broken.empty() || !sock.frames.empty(); }));
    if (c.breaks) {
      EXPECT_EQ(sock.broken, std::vector<int>{0});
    } else {
      EXPECT_EQ(sock.frames, std::vector<Bytes>{f});
    }
  }
}

TEST_F(FrameReader, RefusedFrameClosesWithZero) {
  TestMsgSocket& sock = *pSock;
  // The frame still arrives and is recorded, but the handler returns false, and the reader ends
  // the connection for that.
  sock.frameResult = false;
  peer->Write(Frame(0x10001, 1, 0, Bytes{1}));
  ASSERT_TRUE(WaitFor(*loop, [&] { return !sock.broken.empty(); }));
  EXPECT_EQ(sock.broken, std::vector<int>{0});
  EXPECT_FALSE(sock.IsOpen());
}

TEST_F(FrameReader, ErrorNotificationReportsItsCode) {
  TestMsgSocket& sock = *pSock;
  // Called without the loop and with nothing to read. The code is passed on as it is, unlike the 0
  // used for malformed frames.
  sock.OnReceive(10054);
  EXPECT_EQ(sock.broken, std::vector<int>{10054});
  EXPECT_FALSE(sock.IsOpen());
}

TEST_F(FrameReader, PeerCloseMidFrameIsNotABreak) {
  TestMsgSocket& sock = *pSock;
  const Bytes f = Frame(0x10001, 1, 0, Noise(50));
  // 30 of 60 bytes: the header and 20 of the 50 body bytes.
  peer->Write(Bytes(f.begin(), f.begin() + 30));
  peer->Close();
  // Nothing is expected to happen, so there is no condition to wait for and a fixed number of
  // rounds is run.
  RunRounds(*loop, 20);
  EXPECT_TRUE(sock.broken.empty());  // the close notification reports the end
  EXPECT_TRUE(sock.frames.empty());
}

}  // namespace
}  // namespace veltroy::nettest
