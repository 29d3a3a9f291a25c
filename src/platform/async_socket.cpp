// CAsyncSocket on a non-blocking socket and the event loop (the system's
// calls are in socket_calls_posix.cpp and socket_calls_win32.cpp).
//
// Every notification runs from a loop handler or a posted call, never from
// inside the call that caused it. Each connection (Create/Attach to Close) has
// a generation number; anything posted for it carries that number and is
// dropped once the socket was closed, reopened or destroyed, so the owner may
// close or release the object from any notification.
#include "platform/async_socket.h"

#include <vector>

#include "platform/resolver.h"
#include "platform/socket_calls.h"
#include "platform/socket_errors.h"

#ifdef _WIN32
// The class's own names, not WinSock's macros (see async_socket.h).
#undef FD_READ
#undef FD_WRITE
#undef FD_OOB
#undef FD_ACCEPT
#undef FD_CONNECT
#undef FD_CLOSE
#endif

namespace veltroy {

namespace {

// What a posted call needs to know whether its socket and connection still
// exist. Shared with the posted calls; the socket clears self when it dies.
struct Life {
  CAsyncSocket* self = nullptr;
  uint64_t generation = 0;
};

using namespace sockcall;

// Calls fn (a socket call returning -1 on failure) again while it is
// interrupted; err receives the system error of a failure, else 0.
template <typename Fn>
int Uninterrupted(Fn fn, int& err) {
  int n;
  do {
    n = fn();
    err = n < 0 ? LastError() : 0;
  } while (n < 0 && Interrupted(err));
  return n;
}

AddrLen AddressLength(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

struct CAsyncSocket::Impl {
  enum class State { kClosed, kCreated, kResolving, kConnecting, kConnected, kFailed };

  std::shared_ptr<Life> life = std::make_shared<Life>();
  State state = State::kClosed;
  long events = 0;
  int family = AF_INET;
  unsigned bindPort = 0;
  std::string bindAddress;
  unsigned watched = 0;                     // the mask currently given to the loop
  bool writeBlocked = false;                // a Send would have blocked; OnSend is owed
  bool endOfStream = false;                 // reads are over (end of stream or failure)
  bool closeNotified = false;               // OnClose was delivered or is on its way
  bool receiveFilled = false;               // the last Receive filled its whole buffer
  bool receivePaused = false;               // PauseReceive: no read watch for now
  int receiveBurst = 1;                     // notifications per readiness while receives fill up
  CThreads* pThreads = nullptr;             // where names are looked up
  std::vector<sockaddr_storage> addresses;  // connect candidates, tried in order
  size_t addressIndex = 0;
  std::shared_ptr<CResolveTicket> ticket;
  uint32_t connectTimeoutMs = 21000;
  IEventLoop::TimerId connectTimer = 0;
};

CAsyncSocket::CAsyncSocket(IEventLoop& loop) : m_loop(loop), m_pImpl(std::make_unique<Impl>()) {
  m_pImpl->life->self = this;
}

CAsyncSocket::~CAsyncSocket() {
  CAsyncSocket::Close();
  m_pImpl->life->self = nullptr;
}

namespace {

// Calls fn on the loop for the socket's current connection, unless the
// socket was closed, reopened or destroyed in between.
template <typename Fn>
void PostForConnection(IEventLoop& loop, const std::shared_ptr<Life>& life, Fn fn) {
  const uint64_t generation = life->generation;
  loop.Post([life, generation, fn = std::move(fn)]() {
    if (life->self != nullptr && life->generation == generation) fn(*life->self);
  });
}

}  // namespace

// The helpers below are members in spirit; they live here so the header keeps
// only what callers need.
struct CAsyncSocketOps {
  // Why a Receive or Send of nLen bytes at pBuf cannot be tried, or 0.
  static int TransferError(const CAsyncSocket& s, const void* pBuf, int nLen) {
    if (s.m_fd < 0) return kWsaENotSock;
    if (nLen < 0 || (pBuf == nullptr && nLen > 0)) return kWsaEFault;
    if (s.m_pImpl->state != CAsyncSocket::Impl::State::kConnected) return kWsaENotConn;
    return 0;
  }

  static bool Alive(const std::shared_ptr<Life>& life, uint64_t generation) {
    return life->self != nullptr && life->generation == generation;
  }

  static void UpdateWatch(CAsyncSocket& s) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    unsigned want = 0;
    if (s.m_fd >= 0) {
      if (im.state == CAsyncSocket::Impl::State::kConnecting) {
        want = IEventLoop::kWrite;
      } else if (im.state == CAsyncSocket::Impl::State::kConnected) {
        if (!im.endOfStream && !im.receivePaused && (im.events & (CAsyncSocket::FD_READ | CAsyncSocket::FD_CLOSE)))
          want |= IEventLoop::kRead;
        if (im.writeBlocked) want |= IEventLoop::kWrite;
      }
    }
    if (want == im.watched) return;
    im.watched = want;
    if (want == 0) {
      s.m_loop.UnwatchFd(s.m_fd);
    } else {
      CAsyncSocket* self = &s;
      // The raw pointer is safe: Close and the destructor remove the watch,
      // and the loop never calls a removed watch.
      s.m_loop.WatchFd(s.m_fd, want, [self](unsigned ev) { OnEvents(*self, ev); });
    }
  }

  // The connection is over for reading: tell the owner once, via the loop.
  static void PostClose(CAsyncSocket& s, int wsaError) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    im.endOfStream = true;
    UpdateWatch(s);
    if (im.closeNotified || !(im.events & CAsyncSocket::FD_CLOSE)) return;
    im.closeNotified = true;
    PostForConnection(s.m_loop, im.life, [wsaError](CAsyncSocket& sock) { sock.OnClose(wsaError); });
  }

  static void OnEvents(CAsyncSocket& s, unsigned ev) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    std::shared_ptr<Life> life = im.life;
    const uint64_t generation = life->generation;
    if (s.m_fd < 0) return;

    if (im.state == CAsyncSocket::Impl::State::kConnecting) {
      if (ev & (IEventLoop::kWrite | IEventLoop::kError)) {
        KillConnectTimer(s);
        FinishAttempt(s, PendingError(s.m_fd));
      }
      return;
    }
    if (im.state != CAsyncSocket::Impl::State::kConnected) return;

    if (ev & IEventLoop::kError) {
      const int pending = BytesWaiting(s.m_fd);
      // Data that arrived before the failure is still the owner's to read;
      // the error surfaces from its Receive once the data is gone.
      if (pending <= 0 || im.endOfStream || !(im.watched & IEventLoop::kRead)) {
        const int err = ToWinSock(PendingError(s.m_fd));
        im.writeBlocked = false;
        im.endOfStream = true;
        UpdateWatch(s);
        if (!im.closeNotified && (im.events & CAsyncSocket::FD_CLOSE)) {
          im.closeNotified = true;
          s.OnClose(err);
        }
        return;
      }
      ev |= IEventLoop::kRead;
    }

    if ((ev & IEventLoop::kWrite) && im.writeBlocked) {
      im.writeBlocked = false;
      UpdateWatch(s);
      if (im.events & CAsyncSocket::FD_WRITE) {
        s.OnSend(0);
        if (!Alive(life, generation)) return;
      }
    }

    if ((ev & IEventLoop::kRead) && (im.watched & IEventLoop::kRead)) {
      if (im.events & CAsyncSocket::FD_READ) {
        // The owner reads; its Receive tells us about the end of the stream.
        // A receive that filled its whole buffer has most likely left more
        // behind, so the next notification follows at once instead of after
        // another poll; bounded, so that other descriptors get their turn. A
        // spare notification only finds 10035.
        for (int burst = 0; burst < im.receiveBurst; ++burst) {
          im.receiveFilled = false;
          s.OnReceive(0);
          if (!Alive(life, generation) || s.m_fd < 0) return;
          if (!im.receiveFilled || im.endOfStream || !(im.watched & IEventLoop::kRead)) return;
        }
        return;
      }
      // Only FD_CLOSE asked for: look for the end without taking data.
      const int n = PeekOne(s.m_fd);
      const int err = n < 0 ? LastError() : 0;
      if (n == 0) {
        PostClose(s, 0);
      } else if (n < 0 && !WouldBlock(err) && !Interrupted(err)) {
        PostClose(s, ToWinSock(err));
      } else if (n > 0) {
        // Unwanted data would keep the watch firing; stop reading.
        im.endOfStream = true;
        UpdateWatch(s);
      }
    }
  }

  // Starts connecting to the current candidate address. Returns 0 when the
  // attempt is under way, else the system error it failed with.
  static int StartAttempt(CAsyncSocket& s) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    const sockaddr_storage& addr = im.addresses[im.addressIndex];
    if (im.addressIndex > 0 || addr.ss_family != im.family) {
      // A fresh socket of the right family on the same descriptor number, so
      // Handle() stays what the owner saw.
      int err = ReplaceSocket(s, addr.ss_family);
      if (err != 0) return err;
    }
    int err = 0;
    const int rc = Uninterrupted(
        [&] { return connect(s.m_fd, reinterpret_cast<const sockaddr*>(&addr), AddressLength(addr)) == 0 ? 0 : -1; },
        err);
    if (rc != 0 && !InProgress(err)) return err;
    // Even a connect that completed at once is reported through the loop:
    // the socket is writable, so the write watch fires at the next round.
    im.state = CAsyncSocket::Impl::State::kConnecting;
    UpdateWatch(s);
    ArmConnectTimer(s);
    return 0;
  }

  static void ArmConnectTimer(CAsyncSocket& s) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    KillConnectTimer(s);
    if (im.connectTimeoutMs == 0) return;
    std::shared_ptr<Life> life = im.life;
    const uint64_t generation = life->generation;
    im.connectTimer = s.m_loop.StartTimer(im.connectTimeoutMs, false, [life, generation] {
      if (!Alive(life, generation)) return;
      CAsyncSocket& sock = *life->self;
      sock.m_pImpl->connectTimer = 0;
      if (sock.m_pImpl->state == CAsyncSocket::Impl::State::kConnecting) FinishAttempt(sock, TimedOutError());
    });
  }

  static void KillConnectTimer(CAsyncSocket& s) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    if (im.connectTimer != 0) s.m_loop.KillTimer(im.connectTimer);
    im.connectTimer = 0;
  }

  static int ReplaceSocket(CAsyncSocket& s, int family) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    int fd = OpenStream(family);
    if (fd < 0) return LastError();
    if (int err = BindIfAsked(fd, family, im.bindPort, im.bindAddress); err != 0) {
      CloseSocket(fd);
      return err;
    }
    if (im.watched != 0) {
      im.watched = 0;
      s.m_loop.UnwatchFd(s.m_fd);
    }
    // POSIX keeps the descriptor number; a Windows handle cannot.
    fd = ReplaceDescriptor(fd, s.m_fd);
    if (fd < 0) return LastError();
    s.m_fd = fd;
    im.family = family;
    return 0;
  }

  static int BindIfAsked(int fd, int family, unsigned port, const std::string& address) {
    if (port == 0 && address.empty()) return 0;
    sockaddr_storage ss{};
    if (!address.empty()) {
      if (!ParseAddressLiteral(address, port, ss) || ss.ss_family != family) return AddressNotAvailableError();
    } else if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(static_cast<uint16_t>(port));
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), AddressLength(ss)) != 0) return LastError();
    return 0;
  }

  // Tries the candidates from the current one on until one is under way.
  // Returns 0 then, else the system error of the last candidate.
  static int StartFromCurrent(CAsyncSocket& s) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    for (;;) {
      int err = StartAttempt(s);
      if (err == 0) return 0;
      if (im.addressIndex + 1 >= im.addresses.size()) return err;
      ++im.addressIndex;
    }
  }

  // The attempt on the current candidate ended with system error err (0
  // connected).
  static void FinishAttempt(CAsyncSocket& s, int err) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    if (err != 0 && im.addressIndex + 1 < im.addresses.size()) {
      ++im.addressIndex;
      err = StartFromCurrent(s);
      if (err == 0) return;  // the next candidate is under way
    }
    Complete(s, err);
  }

  // Delivers the outcome of Connect (called from the loop, never from Connect).
  static void Complete(CAsyncSocket& s, int err) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    KillConnectTimer(s);
    im.addresses.clear();
    im.addressIndex = 0;
    im.state = err == 0 ? CAsyncSocket::Impl::State::kConnected : CAsyncSocket::Impl::State::kFailed;
    UpdateWatch(s);
    CompleteWsa(s, ToWinSock(err));
  }

  static void CompleteWsa(CAsyncSocket& s, int wsa) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    if (wsa != 0) {
      im.state = CAsyncSocket::Impl::State::kFailed;
      UpdateWatch(s);
    }
    std::shared_ptr<Life> life = im.life;
    const uint64_t generation = life->generation;
    if (im.events & CAsyncSocket::FD_CONNECT) {
      s.OnConnect(wsa);
      if (!Alive(life, generation)) return;
    }
    // Like the desktop socket: a fresh connection is writable, say so once.
    if (wsa == 0 && (im.events & CAsyncSocket::FD_WRITE))
      PostForConnection(s.m_loop, life, [](CAsyncSocket& sock) { sock.OnSend(0); });
  }

  static void OnResolved(CAsyncSocket& s, int wsa, std::vector<sockaddr_storage> addresses) {
    CAsyncSocket::Impl& im = *s.m_pImpl;
    im.ticket.reset();
    if (im.state != CAsyncSocket::Impl::State::kResolving) return;
    if (wsa != 0) {
      CompleteWsa(s, wsa);
      return;
    }
    im.addresses = std::move(addresses);
    im.addressIndex = 0;
    int err = StartFromCurrent(s);
    if (err != 0) Complete(s, err);
  }
};

bool CAsyncSocket::Create(unsigned nSocketPort, long lEvent, const char* pszSocketAddress) {
  if (m_fd >= 0) {
    m_nLastError = kWsaEInval;
    return false;
  }
  if (nSocketPort > 65535) {
    m_nLastError = kWsaEInval;
    return false;
  }
  std::string address = pszSocketAddress != nullptr ? pszSocketAddress : "";
  int family = AF_INET;
  if (!address.empty()) {
    sockaddr_storage ss{};
    if (!ParseAddressLiteral(address, nSocketPort, ss)) {
      m_nLastError = kWsaEAddrNotAvail;
      return false;
    }
    family = ss.ss_family;
  }
  int fd = sockcall::OpenStream(family);
  if (fd < 0) {
    m_nLastError = sockcall::ToWinSock(sockcall::LastError());
    return false;
  }
  if (int err = CAsyncSocketOps::BindIfAsked(fd, family, nSocketPort, address); err != 0) {
    sockcall::CloseSocket(fd);
    m_nLastError = sockcall::ToWinSock(err);
    return false;
  }
  Impl& im = *m_pImpl;
  m_fd = fd;
  im.state = Impl::State::kCreated;
  im.events = lEvent;
  im.family = family;
  im.bindPort = nSocketPort;
  im.bindAddress = address;
  im.watched = 0;
  im.writeBlocked = false;
  im.endOfStream = false;
  im.closeNotified = false;
  m_nLastError = 0;
  return true;
}

bool CAsyncSocket::Attach(int fd, long lEvent) {
  if (m_fd >= 0 || fd < 0) {
    m_nLastError = kWsaEInval;
    return false;
  }
  if (!sockcall::SetNonBlocking(fd)) {
    m_nLastError = sockcall::ToWinSock(sockcall::LastError());
    return false;
  }
  Impl& im = *m_pImpl;
  m_fd = fd;
  im.state = Impl::State::kConnected;
  im.events = lEvent;
  sockaddr_storage ss{};
  sockcall::AddrLen len = sizeof ss;
  im.family = getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_UNSPEC;
  im.bindPort = 0;
  im.bindAddress.clear();
  im.watched = 0;
  im.writeBlocked = false;
  im.endOfStream = false;
  im.closeNotified = false;
  m_nLastError = 0;
  CAsyncSocketOps::UpdateWatch(*this);
  return true;
}

bool CAsyncSocket::Connect(const std::string& host, unsigned port) {
  Impl& im = *m_pImpl;
  if (m_fd < 0) {
    m_nLastError = kWsaENotSock;
    return false;
  }
  switch (im.state) {
    case Impl::State::kResolving:
    case Impl::State::kConnecting:
      m_nLastError = kWsaEAlready;
      return false;
    case Impl::State::kConnected:
      m_nLastError = kWsaEIsConn;
      return false;
    default:
      break;
  }
  // From here on every outcome, failures included, arrives as OnConnect.
  m_nLastError = kWsaEWouldBlock;
  std::shared_ptr<Life> life = im.life;
  if (port == 0 || port > 65535) {
    im.state = Impl::State::kResolving;
    PostForConnection(m_loop, life, [](CAsyncSocket& s) {
      if (s.m_pImpl->state == Impl::State::kResolving) CAsyncSocketOps::CompleteWsa(s, kWsaEAddrNotAvail);
    });
    return false;
  }
  sockaddr_storage literal{};
  if (ParseAddressLiteral(host, port, literal)) {
    im.addresses.assign(1, literal);
    im.addressIndex = 0;
    if (im.state == Impl::State::kFailed && literal.ss_family == im.family) {
      // A failed attempt leaves the socket unusable; start on a fresh one.
      if (int err = CAsyncSocketOps::ReplaceSocket(*this, literal.ss_family); err != 0) {
        m_nLastError = sockcall::ToWinSock(err);
        return false;
      }
    }
    int err = CAsyncSocketOps::StartAttempt(*this);
    if (err != 0) {
      im.state = Impl::State::kResolving;  // waiting for the posted outcome
      PostForConnection(m_loop, life, [err](CAsyncSocket& s) {
        if (s.m_pImpl->state == Impl::State::kResolving) CAsyncSocketOps::Complete(s, err);
      });
    }
    return false;
  }
  if (im.state == Impl::State::kFailed) {
    if (int err = CAsyncSocketOps::ReplaceSocket(*this, im.family); err != 0) {
      m_nLastError = sockcall::ToWinSock(err);
      return false;
    }
  }
  im.state = Impl::State::kResolving;
  im.ticket = std::make_shared<CResolveTicket>(m_loop);
  CAsyncSocket* self = this;
  // The ticket is cancelled by Close and the destructor, so self is alive
  // whenever the answer is delivered.
  ResolveHostAsync(
      im.ticket, host, port,
      [self](int wsa, std::vector<sockaddr_storage> addresses) {
        CAsyncSocketOps::OnResolved(*self, wsa, std::move(addresses));
      },
      im.pThreads);
  return false;
}

void CAsyncSocket::SetReceiveBurst(int nNotifications) {
  m_pImpl->receiveBurst = nNotifications < 1 ? 1 : nNotifications;
}
void CAsyncSocket::SetThreads(CThreads* pThreads) { m_pImpl->pThreads = pThreads; }

int CAsyncSocket::Receive(void* pBuf, int nLen) {
  if (const int err = CAsyncSocketOps::TransferError(*this, pBuf, nLen)) {
    m_nLastError = err;
    return -1;
  }
  if (nLen == 0) return 0;
  int err = 0;
  const int n = Uninterrupted([&] { return sockcall::Recv(m_fd, pBuf, nLen); }, err);
  m_pImpl->receiveFilled = n == nLen;
  if (n > 0) {
    m_nReceived += static_cast<uint64_t>(n);
    return n;
  }
  if (n == 0) {
    CAsyncSocketOps::PostClose(*this, 0);
    return 0;
  }
  m_nLastError = sockcall::ToWinSock(err);
  if (sockcall::IsConnectionFailure(err)) CAsyncSocketOps::PostClose(*this, m_nLastError);
  return -1;
}

int CAsyncSocket::Send(const void* pBuf, int nLen) {
  if (const int err = CAsyncSocketOps::TransferError(*this, pBuf, nLen)) {
    m_nLastError = err;
    return -1;
  }
  if (nLen == 0) return 0;
  int err = 0;
  const int n = Uninterrupted([&] { return sockcall::Send(m_fd, pBuf, nLen); }, err);
  if (n >= 0) return n;
  m_nLastError = sockcall::ToWinSock(err);
  if (sockcall::WouldBlock(err)) {
    m_pImpl->writeBlocked = true;
    CAsyncSocketOps::UpdateWatch(*this);
  } else if (sockcall::IsConnectionFailure(err)) {
    CAsyncSocketOps::PostClose(*this, m_nLastError);
  }
  return -1;
}

void CAsyncSocket::SetConnectTimeout(uint32_t ms) { m_pImpl->connectTimeoutMs = ms; }

void CAsyncSocket::PauseReceive(bool bPaused) {
  if (m_pImpl->receivePaused == bPaused) return;
  m_pImpl->receivePaused = bPaused;
  CAsyncSocketOps::UpdateWatch(*this);
}

void CAsyncSocket::Close() {
  Impl& im = *m_pImpl;
  // Whatever was posted for this connection is dropped from now on.
  ++im.life->generation;
  CAsyncSocketOps::KillConnectTimer(*this);
  if (im.ticket) {
    im.ticket->Cancel();
    im.ticket.reset();
  }
  if (m_fd >= 0) {
    if (im.watched != 0) m_loop.UnwatchFd(m_fd);
    sockcall::CloseSocket(m_fd);
    m_fd = -1;
  }
  im.watched = 0;
  im.state = Impl::State::kClosed;
  im.addresses.clear();
  im.addressIndex = 0;
  im.writeBlocked = false;
  im.endOfStream = false;
  im.closeNotified = false;
}

void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnClose(int) {}

}  // namespace veltroy
