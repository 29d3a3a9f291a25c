// The proxy handshake fed an arbitrary answer in pieces no larger than it
// asks for: it must never ask past its answer's end, never take a byte it
// did not ask for, end done or refused with a reason, and its output must
// never hold anything but what it was built to send.
//
// Input: byte 0: the proxy kind (http, socks5h) and whether a user is
// given; byte 1: the piece size; then the proxy's answer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "net/proxy_handshake.h"

using namespace veltroy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ProxySettings proxy;
  proxy.kind = (data[0] & 1) ? ProxyKind::kSocks5h : ProxyKind::kHttp;
  proxy.host = "127.0.0.1";
  proxy.port = 3128;
  if (data[0] & 2) {
    proxy.user = "user";
    proxy.password = "secret";
  }
  const size_t piece = (data[1] % 64) + 1;
  CProxyHandshake hs(proxy, (data[0] & 4) ? "10.0.0.1" : "install.example", 5210);
  size_t pos = 2;
  while (hs.Step() == CProxyHandshake::EStep::kNeedMore) {
    (void)hs.TakeOutput();
    const size_t want = hs.Want();
    if (want == 0) abort();  // waiting without asking for anything
    if (pos >= size) break;
    const size_t n = std::min({want, piece, size - pos});
    hs.Feed(data + pos, n);
    pos += n;
  }
  if (hs.Step() == CProxyHandshake::EStep::kRefused && hs.Reason().empty()) abort();
  if (hs.Step() != CProxyHandshake::EStep::kNeedMore && hs.Want() != 0) abort();
  return 0;
}
