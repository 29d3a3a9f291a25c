// Host name resolution off the loop thread. getaddrinfo can block for
// seconds; the loop must keep running while it does, and the asker may be
// gone by the time the answer comes.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#undef MessageBox  // the window interface's member, not windows.h's macro
#else
#include <sys/socket.h>
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace veltroy {

class CThreads;

// One resolution in flight. Cancel() (on the loop thread) guarantees that the
// answer is never delivered; the worker keeps the ticket alive, not the asker.
class CResolveTicket {
 public:
  explicit CResolveTicket(IEventLoop& loop) : m_pLoop(&loop) {}
  void Cancel();
  bool Cancelled() const;

 private:
  friend void ResolveHostAsync(const std::shared_ptr<CResolveTicket>&, const std::string&, unsigned,
                               std::function<void(int, std::vector<sockaddr_storage>)>, CThreads*);
  mutable std::mutex m_mutex;
  bool m_bCancelled = false;
  IEventLoop* m_pLoop;
};

// Resolves host for a TCP connection to port. done(error, addresses) runs on
// the loop thread, posted, unless the ticket was cancelled first: error is 0
// with at least one address, or a WinSock number (11001 unknown host). Names
// under the reserved "invalid" domain fail at once without asking anyone.
// The lookup runs on a thread of pThreads (null: the default owner), or
// here when none is to be had.
void ResolveHostAsync(const std::shared_ptr<CResolveTicket>& ticket, const std::string& host, unsigned port,
                      std::function<void(int, std::vector<sockaddr_storage>)> done, CThreads* pThreads = nullptr);

// A numeric IPv4 or IPv6 address (no name lookup); false when host is not one.
bool ParseAddressLiteral(const std::string& host, unsigned port, sockaddr_storage& out);
// The address's 4 (IPv4) or 16 (IPv6) bytes in network order; empty for
// any other family.
std::vector<uint8_t> AddressBytes(const sockaddr_storage& addr);

}  // namespace veltroy
