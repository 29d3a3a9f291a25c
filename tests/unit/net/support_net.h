// Fixtures of the socket tests: a poll loop, a scripted peer on the other end
// of a socket pair, frame and message builders, and recording doubles of the
// message socket and of the client sink.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "msg/wire.h"
#include "net/client_socket.h"
#include "net/msg_socket.h"
#include "platform/event_loop.h"
#include "platform/socket_library.h"
#include "support/loop_wait.h"

namespace veltroy::nettest {

using Bytes = std::vector<uint8_t>;

using veltroy::testing::RunRounds;
using veltroy::testing::WaitFor;
using Fd = veltroy::testing::CFd;

// ---- bytes on the wire -----------------------------------------------------

inline Bytes Header(uint32_t id, uint16_t count, uint16_t index, uint16_t length) {
  Bytes b(10);
  wire::PutU32(b.data(), id);
  wire::PutU16(b.data() + 4, count);
  wire::PutU16(b.data() + 6, index);
  wire::PutU16(b.data() + 8, length);
  return b;
}

// A frame with the given body; its length field is the real length.
inline Bytes Frame(uint32_t id, uint16_t count, uint16_t index, const Bytes& body) {
  Bytes b = Header(id, count, index, static_cast<uint16_t>(10 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes Status(uint32_t msgId, uint16_t code, uint32_t frameId = wire::kStatusFrameId) {
  Bytes body(6);
  wire::PutU32(body.data(), msgId);
  wire::PutU16(body.data() + 4, code);
  return Frame(frameId, 1, 0, body);
}

// An encoded message: MsgHeader and stored payload.
struct MsgFields {
  uint8_t compression = 0;
  uint8_t cipher = 0;
  uint32_t kind = 7;
  uint32_t msgId = 0;
  uint32_t fullLength = 0;    // 0: 18 + payload size
  uint32_t storedLength = 0;  // 0: 18 + stored size
};
inline Bytes Encoded(MsgFields f, const Bytes& stored, uint32_t payloadSize = UINT32_MAX) {
  Bytes b(18);
  b[0] = f.compression;
  b[1] = f.cipher;
  wire::PutU32(b.data() + 2, f.kind);
  wire::PutU32(b.data() + 6, f.msgId);
  const uint32_t full = payloadSize == UINT32_MAX ? static_cast<uint32_t>(18 + stored.size()) : 18 + payloadSize;
  wire::PutU32(b.data() + 10, f.fullLength ? f.fullLength : full);
  wire::PutU32(b.data() + 14, f.storedLength ? f.storedLength : static_cast<uint32_t>(18 + stored.size()));
  b.insert(b.end(), stored.begin(), stored.end());
  return b;
}

// Splits an encoded message into frames of at most frameSize bytes.
inline std::vector<Bytes> Split(uint32_t id, const Bytes& msg, size_t frameSize) {
  const size_t piece = frameSize - 10;
  const size_t n = msg.empty() ? 1 : (msg.size() - 1) / piece + 1;
  std::vector<Bytes> frames;
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i * piece, len = std::min(piece, msg.size() - from);
    frames.push_back(Frame(id, static_cast<uint16_t>(n), static_cast<uint16_t>(i),
                           Bytes(msg.begin() + from, msg.begin() + from + len)));
  }
  return frames;
}

inline Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Bytes that gzip cannot shrink.
inline Bytes Noise(size_t n, uint32_t seed = 12345) {
  Bytes b(n);
  uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

inline Bytes OpeningAccept(uint16_t maxFrame = 4096) {
  Bytes body(78, 0);
  wire::PutU16(body.data(), 78);
  body[2] = 1;
  body[3] = 2;
  wire::PutU16(body.data() + 4, maxFrame);
  return Frame(0, 1, 0, body);
}

// ---- the scripted peer ----------------------------------------------------

// The far end of a socket pair: writes chosen pieces, reads what the socket
// under test wrote and parses it into frames.
class Peer {
 public:
  explicit Peer(int fd) : m_fd(fd) {}
  int Get() const { return m_fd.Get(); }
  void Write(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
#ifdef _WIN32
      const int n = ::send(static_cast<SOCKET>(m_fd.Get()), reinterpret_cast<const char*>(b.data()) + done,
                           static_cast<int>(b.size() - done), 0);
#else
      ssize_t n = ::send(m_fd.Get(), b.data() + done, b.size() - done, MSG_NOSIGNAL);
#endif
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Everything readable now (never waits).
  size_t Drain() {
    uint8_t buf[65536];
    size_t total = 0;
    for (;;) {
#ifdef _WIN32
      // What is there now, so that the blocking socket never waits.
      u_long nReady = 0;
      if (ioctlsocket(static_cast<SOCKET>(m_fd.Get()), FIONREAD, &nReady) != 0 || nReady == 0) break;
      const int n = ::recv(static_cast<SOCKET>(m_fd.Get()), reinterpret_cast<char*>(buf),
                           static_cast<int>(std::min<u_long>(nReady, sizeof buf)), 0);
#else
      ssize_t n = ::recv(m_fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
#endif
      if (n <= 0) break;
      m_in.insert(m_in.end(), buf, buf + n);
      total += static_cast<size_t>(n);
    }
    return total;
  }
  // Whole frames received so far, removed from the input.
  std::vector<Bytes> Frames() {
    Drain();
    std::vector<Bytes> out;
    size_t pos = 0;
    while (m_in.size() - pos >= 10) {
      const uint16_t len = wire::GetU16(m_in.data() + pos + 8);
      if (len < 10 || m_in.size() - pos < len) break;
      out.emplace_back(m_in.begin() + pos, m_in.begin() + pos + len);
      pos += len;
    }
    m_in.erase(m_in.begin(), m_in.begin() + pos);
    return out;
  }
  // Waits until n frames arrived in total (collected in received()).
  bool WaitFrames(IEventLoop& loop, size_t n) {
    return WaitFor(loop, [&] {
      for (auto& f : Frames()) m_frames.push_back(std::move(f));
      return m_frames.size() >= n;
    });
  }
  // Adds whatever whole frames are there now, without waiting.
  void Collect() {
    for (auto& f : Frames()) m_frames.push_back(std::move(f));
  }
  std::vector<Bytes>& received() { return m_frames; }
  void Close() { m_fd.Reset(); }

 private:
  Fd m_fd;
  Bytes m_in;
  std::vector<Bytes> m_frames;
};

// A blocking TCP socket of the tests' own (not inherited on POSIX).
inline Fd StreamSocket() {
#ifdef _WIN32
  StartSocketLibrary();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? Fd() : Fd(static_cast<int>(s));
#else
  return Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

// Two connected stream sockets: a socket pair on POSIX, a loopback
// connection on Windows (which has no socket pairs).
inline std::pair<Fd, Fd> UnixPair() {
#ifdef _WIN32
  StartSocketLibrary();
  const SOCKET l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (l == INVALID_SOCKET || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l != INVALID_SOCKET) closesocket(l);
    return {};
  }
  const SOCKET c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c == INVALID_SOCKET || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(l);
    if (c != INVALID_SOCKET) closesocket(c);
    return {};
  }
  const SOCKET s = ::accept(l, nullptr, nullptr);
  closesocket(l);
  if (s == INVALID_SOCKET) {
    closesocket(c);
    return {};
  }
  const BOOL on = TRUE;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return {Fd(static_cast<int>(c)), Fd(static_cast<int>(s))};
#else
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {Fd(sv[0]), Fd(sv[1])};
#endif
}

// ---- recording doubles ----------------------------------------------------

struct Msg {
  Bytes data;
  uint32_t kind;
  uint32_t id;
};
struct StatusCall {
  uint32_t id, kind;
  uint16_t code;
};
struct FrameCall {
  uint32_t id;
  uint16_t count, index, length;
};

// The message socket with every hook recorded.
class TestMsgSocket : public CMsgSocket {
 public:
  explicit TestMsgSocket(IEventLoop& loop, CipherKey cipher = {}) : CMsgSocket(loop, std::move(cipher)) {}

  // Frame-reader tests: record whole frames instead of the message layer.
  bool recordFrames = false;
  bool frameResult = true;
  bool msgResult = true;
  std::set<uint32_t> refusedKinds;

  int receives = 0;
  std::vector<Bytes> frames;
  std::vector<Msg> msgs;
  std::vector<int> broken;
  std::vector<uint32_t> kindsAsked;
  std::vector<StatusCall> requestStatus, serverRequestStatus;
  std::vector<FrameCall> sent, arrived;

  void MakeReady() { MarkLinkReady(); }
  void SetPartialLimit(size_t n) { Session().SetReassemblyLimits({n}); }

  // Streamed replies: the ids to stream, what arrived of each, their ends.
  std::set<uint32_t> streamIds;
  size_t streamRefuseAfter = SIZE_MAX;  // bytes taken of a reply before refusing
  std::map<uint32_t, Bytes> streamed;
  std::vector<std::pair<uint32_t, bool>> streamEnds;
  std::function<bool()> onStreamData;  // in place of taking the bytes, when set

  void OnReceive(int e) override {
    ++receives;
    CMsgSocket::OnReceive(e);
  }

 protected:
  bool OnFrame(ByteBuffer& f) override {
    if (!recordFrames) return CMsgSocket::OnFrame(f);
    frames.emplace_back(f.data(), f.data() + f.size());
    if (frameResult) f.reset();
    return frameResult;
  }
  bool OnMsg(ByteBuffer& b, uint32_t kind, uint32_t id) override {
    msgs.push_back({Bytes(b.data(), b.data() + b.size()), kind, id});
    if (msgResult) b.reset();
    return msgResult;
  }
  void OnBroken(int code) override { broken.push_back(code); }
  bool AcceptKind(uint32_t kind) override {
    kindsAsked.push_back(kind);
    return refusedKinds.count(kind) == 0;
  }
  void OnRequestStatus(uint32_t id, uint32_t kind, uint16_t code) override {
    requestStatus.push_back({id, kind, code});
  }
  void OnServerRequestStatus(uint32_t id, uint32_t kind, uint16_t code) override {
    serverRequestStatus.push_back({id, kind, code});
  }
  void OnFrameSent(uint32_t id, uint16_t c, uint16_t i, uint16_t l) override { sent.push_back({id, c, i, l}); }
  void OnFrameArrived(uint32_t id, uint16_t c, uint16_t i, uint16_t l) override { arrived.push_back({id, c, i, l}); }
  bool WantStream(uint32_t id) override { return streamIds.count(id) != 0; }
  bool OnStreamBegin(uint32_t id, uint32_t, uint32_t) override {
    streamed[id];
    return true;
  }
  bool OnStreamData(uint32_t id, const uint8_t* p, size_t n) override {
    if (onStreamData) return onStreamData();
    Bytes& b = streamed[id];
    if (b.size() + n > streamRefuseAfter) return false;
    b.insert(b.end(), p, p + n);
    return true;
  }
  void OnStreamEnd(uint32_t id, bool bComplete) override { streamEnds.emplace_back(id, bComplete); }
};

// What the install flow hears, in order, as text ("close 4403", "ready", ...).
class RecordingSink : public CClientSink {
 public:
  std::vector<std::string> events;
  std::vector<Msg> msgs;
  bool msgResult = true;
  // Behave like the dialog: close the socket from inside the report.
  bool closeOnClose = false;
  bool closeOnMessage = false;
  bool closeOnProgress = false;

  void OnSocketClose(CClientSocket* s, int code) override {
    events.push_back("close " + std::to_string(code));
    if (closeOnClose) s->Close();
  }
  void OnSocketConnect(CClientSocket* s, int code) override {
    events.push_back("connect " + std::to_string(code));
    (void)s;
  }
  void OnSocketReady(CClientSocket*) override { events.push_back("ready"); }
  bool OnSocketMessage(const uint8_t* p, int n, uint32_t id) override {
    events.push_back("message " + std::to_string(id));
    msgs.push_back({Bytes(p, p + n), 0, id});
    if (closeOnMessage && m_socket) m_socket->Close();
    return msgResult;
  }
  void OnSocketProgress(uint32_t id, uint16_t c, uint16_t i, uint16_t l) override {
    events.push_back("progress " + std::to_string(id) + " " + std::to_string(c) + " " + std::to_string(i) + " " +
                     std::to_string(l));
    if (closeOnProgress && m_socket) m_socket->Close();
  }
  void Watch(CClientSocket* s) { m_socket = s; }

 private:
  CClientSocket* m_socket = nullptr;
};

}  // namespace veltroy::nettest
