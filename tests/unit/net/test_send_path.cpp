// The send path: splitting, the order of priorities, short writes.

#include <gtest/gtest.h>

#include "support_net.h"

namespace veltroy::nettest {
namespace {

// A socket whose queues fill while it is not attached, so that the order of
// writing is decided by the scheduler alone once it is.
struct SendRig {
  SendRig() {
    auto [a, b] = UnixPair();
    mine = std::move(a);
    peer = std::make_unique<Peer>(b.Release());
  }
  void Attach() { ASSERT_TRUE(sock.Attach(mine.Release())); }
  std::unique_ptr<IEventLoop> loop = MakePollLoop();
  TestMsgSocket sock{*loop};
  Fd mine;
  std::unique_ptr<Peer> peer;
};

uint16_t Len(const Bytes& f) { return wire::GetU16(f.data() + 8); }
uint32_t Id(const Bytes& f) { return wire::GetU32(f.data()); }

TEST(SendPath, SplitSizes) {
  struct Case {
    uint16_t frameSize;
    size_t payload;  // incompressible, so storedLength = payload + 18
    std::vector<uint16_t> lengths;
  };
  const Case cases[] = {
      {1024, 1014 - 18, {1024}},
      {1024, 1015 - 18, {1024, 11}},
      {1024, 0, {28}},
      {4096, 8173 - 18, {4096, 4096, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    SendRig rig;
    rig.Attach();
    ASSERT_TRUE(rig.sock.SetFrameSize(2, c.frameSize));
    const Bytes payload = Noise(c.payload);
    const uint8_t none = 0;
    ASSERT_TRUE(rig.sock.SendMsg(c.payload ? payload.data() : &none, static_cast<uint32_t>(c.payload), 9, 0x10001, 2));
    ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, c.lengths.size()));
    const auto& frames = rig.peer->received();
    ASSERT_EQ(frames.size(), c.lengths.size());
    Bytes joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(Id(frames[i]), 0x10001u);
      EXPECT_EQ(wire::GetU16(frames[i].data() + 4), c.lengths.size());
      EXPECT_EQ(wire::GetU16(frames[i].data() + 6), i);
      EXPECT_EQ(Len(frames[i]), c.lengths[i]);
      joined.insert(joined.end(), frames[i].begin() + 10, frames[i].end());
    }
    EXPECT_EQ(joined, Encoded({.kind = 9, .msgId = 0x10001}, payload));
    ASSERT_EQ(rig.sock.sent.size(), c.lengths.size());  // one OnFrameSent per message frame
    EXPECT_EQ(rig.sock.sent.back().index, c.lengths.size() - 1);
  }
}

TEST(SendPath, SetFrameSizeChecks) {
  auto loop = MakePollLoop();
  TestMsgSocket sock(*loop);
  EXPECT_FALSE(sock.SetFrameSize(5, 2048));
  EXPECT_FALSE(sock.SetFrameSize(-1, 2048));
  EXPECT_FALSE(sock.SetFrameSize(0, 10));  // no body byte: splitting would divide by zero
  EXPECT_TRUE(sock.SetFrameSize(0, 11));
  EXPECT_TRUE(sock.SetFrameSize(4, 65535));
  EXPECT_EQ(sock.FrameSize(0), 11);
}

TEST(SendPath, WeightedTurnOrder) {
  struct Case {
    std::vector<int> priorities;
    std::vector<int> order;  // priorities of the first frames written
  };
  const Case cases[] = {
      {{3, 2, 1}, {3, 2, 3, 2, 3, 1, 3, 2, 3, 2, 3, 1}},
      {{2, 1}, {2, 2, 1, 2, 2, 1, 2, 2, 1}},
      {{0, 3}, {3, 3, 3, 3, 3, 3}},           // priority 0 waits while others have frames
      {{4, 1, 3}, {4, 4, 4, 4, 4, 4, 4, 4}},  // priority 4 first
  };
  for (const auto& c : cases) {
    SendRig rig;
    std::map<uint32_t, int> priorityOf;
    const Bytes payload = Noise(12);
    uint32_t id = 0x10001;
    for (int p : c.priorities) {
      ASSERT_TRUE(rig.sock.SetFrameSize(p, 11));  // one byte per frame: 30 frames per message
      ASSERT_TRUE(rig.sock.SendMsg(payload.data(), 12, 1, id, p));
      priorityOf[id++] = p;
    }
    rig.Attach();
    rig.sock.OnSend(0);
    ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 30 * c.priorities.size()));
    std::vector<int> order;
    for (size_t i = 0; i < c.order.size(); ++i) order.push_back(priorityOf[Id(rig.peer->received()[i])]);
    EXPECT_EQ(order, c.order);
  }
}

TEST(SendPath, MessagesOfOnePriorityDoNotInterleave) {
  SendRig rig;
  const Bytes payload = Noise(12);
  ASSERT_TRUE(rig.sock.SetFrameSize(2, 20));
  ASSERT_TRUE(rig.sock.SendMsg(payload.data(), 12, 1, 0x10001, 2));
  ASSERT_TRUE(rig.sock.SendMsg(payload.data(), 12, 1, 0x10002, 2));
  rig.Attach();
  rig.sock.OnSend(0);
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 6));
  std::vector<uint32_t> ids;
  for (const auto& f : rig.peer->received()) ids.push_back(Id(f));
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x10001, 0x10001, 0x10001, 0x10002, 0x10002, 0x10002}));
}

// With a tiny send buffer and a peer that does not read, a big frame is
// written in parts; what is queued meanwhile waits for its end.
TEST(SendPath, BegunFrameIsFinishedFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "a loopback TCP connection (Windows has no socket pairs) takes in more than a small send buffer, so "
                  "no frame stays half written";
#endif
  struct Case {
    const char* name;
    bool status;  // else a priority-4 message
  };
  for (const Case c : {Case{"priority 4 after a half-written frame", false}, Case{"status frame next", true}}) {
    SCOPED_TRACE(c.name);
    SendRig rig;
    int small = 4096;
    ASSERT_EQ(::setsockopt(rig.mine.Get(), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small),
              0);
    rig.Attach();
    ASSERT_TRUE(rig.sock.SetFrameSize(2, 65535));
    const Bytes big = Noise(200000);
    ASSERT_TRUE(rig.sock.SendMsg(big.data(), static_cast<uint32_t>(big.size()), 1, 0x10001, 2));
    ASSERT_EQ(rig.sock.sent.size(), 1u);  // the first frame is under way, not all of it written
    const Bytes small4 = Noise(12, 9);
    if (c.status) {
      ASSERT_TRUE(rig.sock.SendStatus(0x80010000, 4));
    } else {
      ASSERT_TRUE(rig.sock.SendMsg(small4.data(), 12, 1, 0x10002, 4));
    }
    ASSERT_EQ(rig.sock.sent.size(), 1u);  // still blocked inside the first frame
    // Read everything now; the socket resumes at its write notification.
    const size_t total = 5;  // four frames of the big message and the one queued
    ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, total));
    const auto& frames = rig.peer->received();
    ASSERT_EQ(frames.size(), total);
    EXPECT_EQ(Id(frames[0]), 0x10001u);
    EXPECT_EQ(Len(frames[0]), 65535);
    EXPECT_EQ(wire::GetU16(frames[0].data() + 6), 0);
    if (c.status) {
      EXPECT_EQ(frames[1], Status(0x80010000, 4));
    } else {
      EXPECT_EQ(Id(frames[1]), 0x10002u);
    }
    EXPECT_EQ(wire::GetU16(frames.back().data() + 6), 3);
    // The big message arrives whole, in order, around the interruption.
    Bytes joined;
    for (const auto& f : frames)
      if (Id(f) == 0x10001) joined.insert(joined.end(), f.begin() + 10, f.end());
    EXPECT_EQ(joined, Encoded({.kind = 1, .msgId = 0x10001}, big));
    // OnFrameSent never reports the status frame.
    EXPECT_EQ(rig.sock.sent.size(), c.status ? 4u : 5u);
  }
}

TEST(SendPath, ControlFramesGoFirstAndKeepOnlyBit30) {
  SendRig rig;
  const Bytes payload = Noise(12);
  ASSERT_TRUE(rig.sock.SendMsg(payload.data(), 12, 1, 0x10001, 2));
  Bytes opening = Frame(0xFFFFFFFF, 7, 5, Bytes{4, 0, 1, 1});
  ByteBuffer f = ByteBuffer::CopyOf(opening.data(), opening.size());
  ASSERT_TRUE(rig.sock.SendControlFrame(f));
  EXPECT_FALSE(f);                                          // taken
  ByteBuffer bad = ByteBuffer::CopyOf(opening.data(), 12);  // length field 14, size 12
  EXPECT_FALSE(rig.sock.SendControlFrame(bad));
  EXPECT_TRUE(bad);  // left with the caller
  rig.Attach();
  rig.sock.OnSend(0);
  ASSERT_TRUE(rig.peer->WaitFrames(*rig.loop, 2));
  EXPECT_EQ(rig.peer->received()[0], Frame(0x40000000, 1, 0, Bytes{4, 0, 1, 1}));
  EXPECT_EQ(Id(rig.peer->received()[1]), 0x10001u);
  EXPECT_EQ(rig.sock.sent.size(), 1u);
}

TEST(SendPath, ErrorNotificationCloses) {
  SendRig rig;
  rig.Attach();
  rig.sock.OnSend(10053);
  EXPECT_EQ(rig.sock.broken, std::vector<int>{10053});
  EXPECT_FALSE(rig.sock.IsOpen());
}

}  // namespace
}  // namespace veltroy::nettest
