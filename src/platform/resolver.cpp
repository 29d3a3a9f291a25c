#include "platform/resolver.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/socket_errors.h"
#include "platform/threads.h"

namespace veltroy {
namespace {

// Ignores case and trailing dots, so "Foo.INVALID." matches. The suffix includes its dot, so
// "notinvalid" does not.
bool IsReservedInvalidName(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const char kTld[] = ".invalid";
  const size_t n = sizeof kTld - 1;
  return name == "invalid" || (name.size() > n && name.compare(name.size() - n, n, kTld) == 0);
}

int Lookup(const std::string& host, unsigned port, std::vector<sockaddr_storage>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // Cleared first, because errno is passed on with the error code and an old value would be taken
  // for the lookup's.
  errno = 0;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return WinSockFromGai(rc, errno);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
  freeaddrinfo(list);
  return out.empty() ? kWsaNoData : 0;
}

}  // namespace

// Waits while deliver holds the mutex, so a post in progress is finished before this returns.
void CResolveTicket::Cancel() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bCancelled = true;
}

bool CResolveTicket::Cancelled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bCancelled;
}

bool ParseAddressLiteral(const std::string& host, unsigned port, sockaddr_storage& out) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  // The failed IPv4 attempt may have written where the IPv6 form keeps its flow information.
  out = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  out = {};
  return false;
}

std::vector<uint8_t> AddressBytes(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr);
    return {b, b + 4};
  }
  if (addr.ss_family == AF_INET6) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

void ResolveHostAsync(const std::shared_ptr<CResolveTicket>& ticket, const std::string& host, unsigned port,
                      std::function<void(int, std::vector<sockaddr_storage>)> done, CThreads* pThreads) {
  // The answer always travels through the loop, so the asker sees it only
  // after the call that asked has returned.
  auto deliver = [ticket, done](int err, std::vector<sockaddr_storage> addrs) {
    std::lock_guard<std::mutex> lock(ticket->m_mutex);
    // Under the lock: once Cancel returned, the loop (which may be gone with
    // its asker) is never touched again from here.
    if (ticket->m_bCancelled) return;
    ticket->m_pLoop->PostFromThread([ticket, done, err, addrs = std::move(addrs)]() mutable {
      if (!ticket->Cancelled()) done(err, std::move(addrs));
    });
  };

  if (host.empty() || IsReservedInvalidName(host)) {
    deliver(kWsaHostNotFound, {});
    return;
  }
  auto lookup = [deliver, host, port] {
    std::vector<sockaddr_storage> addrs;
    int err = Lookup(host, port, addrs);
    deliver(err, std::move(addrs));
  };
  try {
    // No thread to be had: the loop waits for the answer.
    if (!ThreadsOr(pThreads).Detach(lookup)) lookup();
  } catch (const std::exception&) {
    deliver(kWsaENoBufs, {});
  }
}

}  // namespace veltroy
