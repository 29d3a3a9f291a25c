// The client socket fed arbitrary bytes by its peer over a socket pair:
// once after an accepted opening frame (the message layer sees the input)
// and once before it (the input is the server's opening frame). The sink
// behaves like the installer: it sends requests once the link is ready, takes
// or refuses messages, and closes the socket from inside its close report.
//
// Input: byte 0 selects which messages the sink refuses; the rest is the
// stream. Nothing may crash, leak or grow without bound.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "msg/cipher.h"
#include "msg/wire.h"
#include "net/client_socket.h"
#include "platform/event_loop.h"

namespace {

using namespace veltroy;

class FuzzSink : public CClientSink {
 public:
  explicit FuzzSink(uint8_t refuseMask) : m_refuseMask(refuseMask) {}
  bool done = false;

  void OnSocketClose(CClientSocket* s, int) override {
    done = true;
    s->Close();
  }
  void OnSocketConnect(CClientSocket*, int) override {}
  void OnSocketReady(CClientSocket* s) override {
    static const uint8_t kBody[16] = {1, 0, 0, 0, 12};
    for (uint32_t id = 0x10001; id <= 0x10003; ++id) s->SendMsg(kBody, sizeof kBody, 51000, id, 2);
  }
  bool OnSocketMessage(const uint8_t* p, int n, uint32_t) override {
    if (n <= 0 || p == nullptr) abort();       // a message is never empty
    volatile uint8_t touch = p[0] ^ p[n - 1];  // every byte delivered is readable
    (void)touch;
    return ((m_refuseMask >> (m_count++ % 8)) & 1) == 0;
  }
  void OnSocketProgress(uint32_t, uint16_t, uint16_t, uint16_t) override {}

 private:
  uint8_t m_refuseMask;
  unsigned m_count = 0;
};

std::vector<uint8_t> AcceptFrame() {
  std::vector<uint8_t> f(88, 0);
  wire::PutU16(f.data() + 4, 1);
  wire::PutU16(f.data() + 8, 88);
  wire::PutU16(f.data() + 10, 78);
  f[12] = 1;
  f[13] = 2;
  wire::PutU16(f.data() + 14, 65535);
  return f;
}

void RunOnce(IEventLoop& loop, const uint8_t* data, size_t size, bool accepted, uint8_t refuseMask) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) abort();
  ServerList servers{ServerEntry{"127.0.0.1", 1, 0, 0}};
  FuzzSink sink(refuseMask);
  // With the cipher's tables, so that enciphered payloads are deciphered too.
  static const std::shared_ptr<const CCipherTables> pTables = MakeCipherTables(DefaultCipherTables());
  auto sock = std::make_unique<CClientSocket>(loop, &sink, &servers, 0, CipherKey{{}, pTables});
  if (!sock->Attach(sv[0])) abort();

  std::vector<uint8_t> stream;
  if (accepted) stream = AcceptFrame();
  stream.insert(stream.end(), data, data + size);

  // Write while the socket reads; read back what it writes so it never
  // blocks for good; end with end-of-stream, which always ends the run.
  size_t written = 0;
  bool shut = false;
  bool expired = false;
  IEventLoop::TimerId timer = loop.StartTimer(20000, false, [&] { expired = true; });
  std::function<void()> feed;
  feed = [&] {
    uint8_t sink_buf[65536];
    while (recv(sv[1], sink_buf, sizeof sink_buf, MSG_DONTWAIT) > 0) {
    }
    while (written < stream.size()) {
      ssize_t n = send(sv[1], stream.data() + written, stream.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    if (written == stream.size() && !shut) {
      shutdown(sv[1], SHUT_WR);
      shut = true;
    }
    if (!sink.done && sock->IsOpen() && !expired) loop.Post(feed);
  };
  loop.Post(feed);
  loop.RunUntil([&] { return sink.done || !sock->IsOpen() || expired; });
  loop.KillTimer(timer);
  if (expired) abort();  // the socket stalled on a finite stream
  sock.reset();
  close(sv[1]);
  // Let posted calls of the closed connection run (they must be harmless).
  bool flushed = false;
  loop.Post([&] { flushed = true; });
  loop.RunUntil([&] { return flushed; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<IEventLoop> loop = MakePollLoop();
  if (size == 0) return 0;
  const uint8_t refuseMask = data[0];
  RunOnce(*loop, data + 1, size - 1, true, refuseMask);
  RunOnce(*loop, data + 1, size - 1, false, refuseMask);
  return 0;
}
