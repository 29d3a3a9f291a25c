// Small loopback fixtures of the platform tests (waiting: support/loop_wait.h).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "support/loop_wait.h"

namespace veltroy::testing {

// A TCP socket on 127.0.0.1 with an ephemeral port; listening unless asked
// not to (a bound, non-listening port refuses connections and stays ours).
CFd BindLoopback(uint16_t& port, bool listening = true);
// Accepts a pending connection (non-blocking; -1 when none is there).
CFd AcceptNow(int listenFd);
// A connected loopback TCP pair: first is the client end.
std::pair<CFd, CFd> TcpPair();
// A connected AF_UNIX stream pair.
std::pair<CFd, CFd> UnixPair();

}  // namespace veltroy::testing
