// Receive throughput over loopback TCP: the same stream of 4096-byte frames
// carrying 2 MiB messages, read (a) by CClientSocket on the poll loop (frame
// reader, reassembly, decoding, delivery to a sink) and (b) by a plain loop
// that polls and then receives one frame's worth of bytes at a time. The
// machine is shared, so runs alternate and medians are compared.
//
// bench_net [MESSAGES [REPETITIONS]]; prints one line per run and then
//   ours MB/s, plain MB/s and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "msg/wire.h"
#include "net/client_socket.h"
#include "platform/event_loop.h"

namespace {

using namespace veltroy;
using Bytes = std::vector<uint8_t>;

constexpr size_t kFrameSize = 4096;
constexpr size_t kMessageSize = 2u << 20;

// Appends one frame: a ten-byte header with id, piece count, piece index and length, then the
// body. The length counts the header too and is 16 bits wide, so a body may have at most 65525
// bytes.
void Put(Bytes& out, uint32_t id, uint16_t count, uint16_t index, const uint8_t* body, size_t n) {
  const size_t at = out.size();
  out.resize(at + 10 + n);
  wire::PutU32(&out[at], id);
  wire::PutU16(&out[at + 4], count);
  wire::PutU16(&out[at + 6], index);
  wire::PutU16(&out[at + 8], static_cast<uint16_t>(10 + n));
  std::memcpy(&out[at + 10], body, n);
}

// The server's accepting opening frame, then `messages` server notices.
Bytes BuildStream(int messages) {
  Bytes stream;
  // The opening body starts with its own length, 78, and carries the frame size at offset 4. With
  // its header it takes 88 bytes of the stream.
  Bytes open(78, 0);
  wire::PutU16(open.data(), 78);
  open[2] = 1;
  open[3] = 2;
  wire::PutU16(open.data() + 4, kFrameSize);
  Put(stream, 0, 1, 0, open.data(), open.size());

  Bytes msg(18 + kMessageSize);
  uint32_t x = 1;
  // A fixed linear congruential sequence, so every run sends the same bytes. The top byte is taken
  // because the low bits of such a generator repeat after short periods.
  for (size_t i = 18; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  const size_t piece = kFrameSize - 10;
  // Rounds up without adding an empty frame when the size divides evenly. Here 2097170 bytes in
  // pieces of 4086 give 514 frames, the last with 1052 bytes.
  const size_t count = (msg.size() - 1) / piece + 1;
  for (int m = 0; m < messages; ++m) {
    // Each message has its own id, written both into the message and into the header of every
    // frame that carries a piece of it.
    const uint32_t id = 0xC0010000u + static_cast<uint32_t>(m);
    msg[0] = 0;
    msg[1] = 0;
    wire::PutU32(&msg[2], 7);
    wire::PutU32(&msg[6], id);
    // Both length fields hold the whole message, including its 18 header bytes.
    wire::PutU32(&msg[10], static_cast<uint32_t>(msg.size()));
    wire::PutU32(&msg[14], static_cast<uint32_t>(msg.size()));
    for (size_t i = 0; i < count; ++i) {
      const size_t from = i * piece, n = std::min(piece, msg.size() - from);
      Put(stream, id, static_cast<uint16_t>(count), static_cast<uint16_t>(i), &msg[from], n);
    }
  }
  return stream;
}

// A connected loopback pair: {reader, writer}.
std::pair<int, int> LoopbackPair() {
  // The address is bound with port 0, so the kernel picks a free port and getsockname reads it
  // back for the connect. One thread can do both ends, because the kernel completes the connection
  // into the listen queue before accept4 is called.
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lst, 1) != 0) std::exit(1);
  socklen_t len = sizeof sa;
  getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(1);
  int s = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
  close(lst);
  return {c, s};
}

// Repeats until all is sent, since send may take only part of the data. MSG_NOSIGNAL makes a
// closed peer an error return, which ends the loop, instead of a SIGPIPE that would end the
// program.
void SendAll(int fd, const Bytes& stream) {
  size_t done = 0;
  while (done < stream.size()) {
    ssize_t n = send(fd, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Counts what the socket delivers. RunOurs reads these fields from its loop condition, and a close
// sets failed so that the wait ends even if messages are outstanding.
class CountingSink : public CClientSink {
 public:
  int messages = 0;
  size_t bytes = 0;
  bool failed = false;
  void OnSocketClose(CClientSocket*, int) override { failed = true; }
  void OnSocketConnect(CClientSocket*, int) override {}
  void OnSocketReady(CClientSocket*) override {}
  bool OnSocketMessage(const uint8_t* p, int n, uint32_t) override {
    ++messages;
    bytes += static_cast<size_t>(n) + (p[0] & 0);
    return true;
  }
  void OnSocketProgress(uint32_t, uint16_t, uint16_t, uint16_t) override {}
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Times the client socket on one end of a fresh pair while a second thread writes the stream into
// the other. The clock starts before that thread does, as in the plain runs.
double RunOurs(const Bytes& stream, int messages) {
  auto loop = MakePollLoop();
  auto [r, w] = LoopbackPair();
  ServerList servers{ServerEntry{"127.0.0.1", 1, 0, 0}};
  CountingSink sink;
  CClientSocket sock(*loop, &sink, &servers, 0);
  sock.Attach(r);
  const auto t0 = std::chrono::steady_clock::now();
  // The init-capture copies w because C++17 does not let a lambda capture a structured binding.
  std::thread sender([&, w = w] { SendAll(w, stream); });
  loop->RunUntil([&] { return sink.messages == messages || sink.failed; });
  const auto t1 = std::chrono::steady_clock::now();
  sender.join();
  close(w);
  // The sink is expected to get 2 MiB per message, so the 18 header bytes must not be in its
  // count. A run that lost data ends the program instead of giving a rate.
  if (sink.failed || sink.bytes != static_cast<size_t>(messages) * kMessageSize) {
    std::fprintf(stderr, "bench_net: the socket did not deliver every message\n");
    std::exit(1);
  }
  // Counts every byte of the stream, frame headers included, so the rate compares directly with
  // the plain loops.
  return static_cast<double>(stream.size()) / Seconds(t0, t1);
}

double RunPlain(const Bytes& stream) {
  auto [r, w] = LoopbackPair();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&, w = w] { SendAll(w, stream); });
  std::vector<uint8_t> buf(kFrameSize);
  size_t got = 0;
  pollfd p{r, POLLIN, 0};
  while (got < stream.size()) {
    // An interrupted poll is simply repeated; there is no timeout.
    if (poll(&p, 1, -1) <= 0) continue;
    ssize_t n = recv(r, buf.data(), std::min(buf.size(), stream.size() - got), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const auto t1 = std::chrono::steady_clock::now();
  sender.join();
  close(w);
  close(r);
  return static_cast<double>(got) / Seconds(t0, t1);
}

// For information: the same plain loop, but reading like the frame reader
// does (a header, then its body, each after its own poll), which shows how
// much of the gap is the reader's one-receive-per-notification pattern.
double RunPlainFramed(const Bytes& stream) {
  auto [r, w] = LoopbackPair();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&, w = w] { SendAll(w, stream); });
  std::vector<uint8_t> buf(65536);
  // want is how much of the current frame must be in buf before the next step, have how much
  // already is. Both count from the start of the frame.
  size_t got = 0, want = 10, have = 0;
  bool header = true;
  pollfd p{r, POLLIN, 0};
  while (got < stream.size()) {
    if (poll(&p, 1, -1) <= 0) continue;
    ssize_t n = recv(r, buf.data() + have, want - have, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    have += static_cast<size_t>(n);
    if (have < want) continue;
    if (header) {
      // The length field includes the header, so want goes from 10 to 4096 while have stays at 10,
      // and the next recv asks for 4086 bytes. A frame with no body is complete already, and the
      // state goes back to waiting for a header.
      want = wire::GetU16(buf.data() + 8);
      header = want <= 10;
      if (header) want = 10, have = 0;
    } else {
      header = true;
      want = 10;
      have = 0;
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  sender.join();
  close(w);
  close(r);
  return static_cast<double>(got) / Seconds(t0, t1);
}

// Sorts its own copy, so the caller's order is kept. With an even count it takes the upper of the
// two middle values; the list must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 32;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  const Bytes stream = BuildStream(messages);
  std::printf("stream: %d messages of 2 MiB in %zu-byte frames, %.1f MiB\n", messages, kFrameSize,
              static_cast<double>(stream.size()) / 1048576.0);
  std::vector<double> ours, plain, framed;
  // The value "plain" runs only the plain loop, any other value only the socket. No rates are
  // printed in this mode.
  if (const char* only = std::getenv("BENCH_NET_ONLY"); only != nullptr) {  // for profiling one side
    for (int i = 0; i < reps; ++i) std::strcmp(only, "plain") == 0 ? RunPlain(stream) : RunOurs(stream, messages);
    return 0;
  }
  // The results of these first two runs are discarded.
  RunOurs(stream, messages);  // warm-up
  RunPlain(stream);
  // The three variants take turns within each repetition, so a slow spell of the machine tends to
  // touch all of them.
  for (int i = 0; i < reps; ++i) {
    ours.push_back(RunOurs(stream, messages));
    plain.push_back(RunPlain(stream));
    framed.push_back(RunPlainFramed(stream));
    std::printf("run %d: socket %8.1f MB/s   plain %8.1f MB/s   plain header+body %8.1f MB/s\n", i + 1,
                ours.back() / 1e6, plain.back() / 1e6, framed.back() / 1e6);
  }
  const double o = Median(ours), p = Median(plain);
  const double f = Median(framed);
  std::printf("median: socket %.1f MB/s, plain %.1f MB/s, plain header+body %.1f MB/s\n", o / 1e6, p / 1e6, f / 1e6);
  std::printf("info: socket vs plain header+body %.2f\n", o / f);
  // Above 1 the socket is faster than the plain loop: medians of 800 and 1000 MB/s give 0.80.
  std::printf("ratio %.2f\n", o / p);
  return 0;
}
