#include "stats_http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "stats_loop.h"

namespace veltroy::stats {

namespace {

// One request, from the moment its request line arrived until it is done.
struct RequestState {
  std::string strUri;
  MHD_Connection* pConnection = nullptr;
  std::mutex mutex;
  // 0: nothing seen; 1: headers seen, waiting for the end of the request;
  // 2: handed to the handler.
  int nPhase = 0;
  bool bInHandler = false;
  bool bSuspended = false;
  bool bAnswered = false;
  bool bGone = false;  // the library has finished with the connection
  HttpResponse response;
  CEventLoop* pLoop = nullptr;  // runs the connection's daemon
};
using StateRef = std::shared_ptr<RequestState>;

std::string AddressText(const sockaddr* pAddr) {
  char sz[INET6_ADDRSTRLEN] = "";
  if (pAddr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pAddr)->sin_addr, sz, sizeof sz);
  } else if (pAddr->sa_family == AF_INET6) {
    const auto* p6 = reinterpret_cast<const sockaddr_in6*>(pAddr);
    if (IN6_IS_ADDR_V4MAPPED(&p6->sin6_addr)) {
      inet_ntop(AF_INET, &p6->sin6_addr.s6_addr[12], sz, sizeof sz);
    } else {
      inet_ntop(AF_INET6, &p6->sin6_addr, sz, sizeof sz);
    }
  }
  return sz;
}

std::string PeerAddress(MHD_Connection* pConnection) {
  const MHD_ConnectionInfo* pInfo = MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!pInfo || !pInfo->client_addr) return "";
  return AddressText(pInfo->client_addr);
}

MHD_Result Queue(MHD_Connection* pConnection, const HttpResponse& r) {
  // The body is copied, so r may be destroyed as soon as this returns. Queueing takes its own
  // reference to the response; the destroy below only drops the one held here.
  MHD_Response* pResponse =
      MHD_create_response_from_buffer(r.strBody.size(), const_cast<char*>(r.strBody.data()), MHD_RESPMEM_MUST_COPY);
  if (!pResponse) return MHD_NO;
  if (!r.strContentType.empty()) MHD_add_response_header(pResponse, "Content-Type", r.strContentType.c_str());
  for (const auto& [strName, strValue] : r.headers) {
    MHD_add_response_header(pResponse, strName.c_str(), strValue.c_str());
  }
  MHD_Result res = MHD_queue_response(pConnection, static_cast<unsigned>(r.nStatus), pResponse);
  MHD_destroy_response(pResponse);
  return res;
}

// Builds the server's own error answers. They close the connection, so that an unread body cannot
// be taken for the next request.
HttpResponse Plain(int nStatus, const char* pszText) {
  HttpResponse r;
  r.nStatus = nStatus;
  r.strContentType = "text/plain; charset=utf-8";
  r.strBody = pszText;
  r.headers.emplace_back("Connection", "close");
  return r;
}

}  // namespace

struct CHttpServer::Impl {
  // One polling thread: its loop, its daemon (no listening socket of its own:
  // the loop accepts and hands each connection over) and the connections it
  // counts against the limits.
  struct Loop {
    Impl* pImpl = nullptr;
    unsigned nIndex = 0;
    CEventLoop loop;
    MHD_Daemon* pDaemon = nullptr;
    int fdListen = -1;  // shared by every loop; closed by StopAccepting or ~Impl
    bool bListening = false;
    bool bAcceptStopped = false;  // this loop's side of StopAccepting
    CEventLoop::Clock::time_point acceptPausedUntil{};
    std::unordered_map<int, std::string> counted;  // descriptor -> client address
    // The header time-out: a request must arrive whole by its deadline
    // however slowly its bytes trickle in (the idle time-out alone restarts
    // with every byte). Deadlines are made in order, so a queue suffices;
    // an entry whose descriptor has a newer deadline (or none) is stale.
    std::unordered_map<int, CEventLoop::Clock::time_point> headerDue;
    std::deque<std::pair<CEventLoop::Clock::time_point, int>> deadlines;
  };

  void ArmHeaderDeadline(Loop& l, int fd) {
    const auto due = CEventLoop::Clock::now() + std::chrono::seconds(limits.nHeaderTimeoutS);
    l.headerDue[fd] = due;
    l.deadlines.emplace_back(due, fd);
  }

  // Shuts the late connections down (the library then sees the end of the
  // stream and closes them); returns when the next deadline falls.
  CEventLoop::Clock::time_point CloseLateRequests(Loop& l, CEventLoop::Clock::time_point now) {
    while (!l.deadlines.empty() && l.deadlines.front().first <= now) {
      const auto [due, fd] = l.deadlines.front();
      l.deadlines.pop_front();
      auto it = l.headerDue.find(fd);
      if (it == l.headerDue.end() || it->second != due) continue;
      l.headerDue.erase(it);
      shutdown(fd, SHUT_RDWR);
    }
    return l.deadlines.empty() ? CEventLoop::Clock::time_point::max() : l.deadlines.front().first;
  }

  static int ConnectionFd(MHD_Connection* pConnection) {
    const MHD_ConnectionInfo* pInfo = MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return pInfo ? pInfo->connect_fd : -1;
  }

  HttpHandler handler;
  HttpLimits limits;
  int fdListen = -1;
  std::vector<std::unique_ptr<Loop>> loops;
  // The limits hold across loops: the count per client address and in all.
  std::mutex limitMutex;
  std::unordered_map<std::string, unsigned> perClient;
  unsigned nOpen = 0;
  std::mutex stopMutex;
  bool bAcceptStopped = false;
  bool bStopped = false;

  ~Impl() {
    for (auto& pLoop : loops) {
      pLoop->loop.Stop();
      if (pLoop->pDaemon) MHD_stop_daemon(pLoop->pDaemon);
      pLoop->pDaemon = nullptr;
    }
    if (fdListen >= 0) close(fdListen);
  }

  bool Admit(const std::string& strClient) {
    std::lock_guard lock(limitMutex);
    unsigned& nFromClient = perClient[strClient];
    if (nOpen >= limits.nMaxConnections || nFromClient >= limits.nMaxPerClient) {
      if (nFromClient == 0) perClient.erase(strClient);
      return false;
    }
    ++nFromClient;
    ++nOpen;
    return true;
  }

  void Release(Loop& l, int fd) {
    auto it = l.counted.find(fd);
    if (it == l.counted.end()) return;
    std::lock_guard lock(limitMutex);
    auto itClient = perClient.find(it->second);
    if (itClient != perClient.end() && --itClient->second == 0) perClient.erase(itClient);
    --nOpen;
    l.counted.erase(it);
    l.headerDue.erase(fd);
  }

  // One connection per wake-up, so that a burst of new clients spreads over
  // the loops instead of landing on whichever woke first.
  void OnListen(Loop& l) {
    sockaddr_storage addr{};
    socklen_t nLen = sizeof addr;
    int fd = accept4(l.fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the socket stays readable, so look again in a while instead of spinning.
        l.loop.Unwatch(l.fdListen);
        l.bListening = false;
        l.acceptPausedUntil = CEventLoop::Clock::now() + std::chrono::milliseconds(100);
      }
      return;  // another loop took it, or it was reset meanwhile
    }
    std::string strClient = AddressText(reinterpret_cast<const sockaddr*>(&addr));
    if (!Admit(strClient)) {
      close(fd);  // too many from this address, or in all: closed at once
      return;
    }
    l.counted[fd] = std::move(strClient);
    ArmHeaderDeadline(l, fd);
    // The library closes the socket when it cannot take it (and may have said so already).
    if (MHD_add_connection(l.pDaemon, fd, reinterpret_cast<const sockaddr*>(&addr), nLen) != MHD_YES) Release(l, fd);
  }

  bool Listen(Loop& l) {
    l.bListening =
        l.loop.Watch(l.fdListen, EPOLLIN | EPOLLEXCLUSIVE, [this, pLoop = &l](uint32_t) { OnListen(*pLoop); });
    return l.bListening;
  }

  // Every turn of a loop runs its daemon: new requests, resumed answers, time-outs.
  CEventLoop::Clock::time_point Turn(Loop& l) {
    auto now = CEventLoop::Clock::now();
    auto next = CEventLoop::Clock::time_point::max();
    if (!l.bListening && !l.bAcceptStopped) {
      if (now >= l.acceptPausedUntil) {
        Listen(l);
      } else {
        next = l.acceptPausedUntil;
      }
    }
    next = std::min(next, CloseLateRequests(l, now));
    MHD_run(l.pDaemon);
    MHD_UNSIGNED_LONG_LONG nMs = 0;
    if (MHD_get_timeout(l.pDaemon, &nMs) == MHD_YES) {
      next = std::min(next, CEventLoop::Clock::now() + std::chrono::milliseconds(nMs));
    }
    return next;
  }

  static void OnConnection(void* pCls, MHD_Connection* pConnection, void**, MHD_ConnectionNotificationCode code) {
    if (code != MHD_CONNECTION_NOTIFY_CLOSED) return;
    auto* pLoop = static_cast<Loop*>(pCls);
    const MHD_ConnectionInfo* pInfo = MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (pInfo) pLoop->pImpl->Release(*pLoop, pInfo->connect_fd);
  }

  static void* OnUri(void* pCls, const char* pszUri, MHD_Connection* pConnection) {
    (void)pCls;
    // MHD holds one reference until OnCompleted; a pending answer holds
    // another, so the state outlives a connection that ends while the
    // answer is being given.
    try {
      auto pState = std::make_shared<RequestState>();
      pState->strUri = pszUri ? pszUri : "";
      pState->pConnection = pConnection;
      // The library stores one plain pointer per request, so the shared_ptr itself goes on the
      // heap; OnCompleted deletes it.
      return new StateRef(std::move(pState));
    } catch (...) {
      return nullptr;  // out of memory: OnAccess drops the connection
    }
  }

  static void OnCompleted(void* pCls, MHD_Connection* pConnection, void** ppReqCls, MHD_RequestTerminationCode code) {
    // Answered: the connection may stay for the next request, which has
    // the whole header time-out again.
    auto* pLoop = static_cast<Loop*>(pCls);
    const int fd = ConnectionFd(pConnection);
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && fd >= 0 && pLoop->counted.count(fd))
      pLoop->pImpl->ArmHeaderDeadline(*pLoop, fd);
    std::unique_ptr<StateRef> pRef(static_cast<StateRef*>(*ppReqCls));
    *ppReqCls = nullptr;
    if (pRef && *pRef) {
      // An answer that comes after this must not touch the connection.
      std::lock_guard lock((*pRef)->mutex);
      (*pRef)->bGone = true;
    }
  }

  static MHD_Result OnAccess(void* pCls, MHD_Connection* pConnection, const char*, const char* pszMethod, const char*,
                             const char*, size_t* pnUploadSize, void** ppReqCls) {
    auto* pLoop = static_cast<Loop*>(pCls);
    auto* pRef = static_cast<StateRef*>(*ppReqCls);
    if (!pRef) return MHD_NO;
    RequestState* pState = pRef->get();
    if (*pnUploadSize != 0) {
      // The dispatcher takes no bodies; the request was already refused when its headers came.
      *pnUploadSize = 0;
      return MHD_YES;
    }
    std::unique_lock lock(pState->mutex);
    if (pState->nPhase == 2) {
      if (!pState->bAnswered) return MHD_YES;  // woken early; keep waiting
      return Queue(pConnection, pState->response);
    }
    if (pState->nPhase == 0) {
      pLoop->headerDue.erase(ConnectionFd(pConnection));  // the head arrived in time
      const char* pszLength = MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, "Content-Length");
      const char* pszChunked = MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, "Transfer-Encoding");
      if ((pszLength && std::strcmp(pszLength, "0") != 0) || pszChunked) {
        // Answered before the body is read, so the library closes the connection after it.
        return Queue(pConnection, Plain(413, "This server takes no request bodies.\n"));
      }
      // An answer queued now would close the connection (the library cannot
      // know yet that no body follows): answer on the next call, once the
      // request is complete, and the connection stays open for the next one.
      pState->nPhase = 1;
      return MHD_YES;
    }
    pState->nPhase = 2;

    HttpRequest req;
    req.strMethod = pszMethod ? pszMethod : "";
    size_t nMark = pState->strUri.find('?');
    req.strPath = pState->strUri.substr(0, nMark);
    if (nMark != std::string::npos) req.strQuery = pState->strUri.substr(nMark + 1);
    req.strPeer = PeerAddress(pConnection);
    req.nLoop = pLoop->nIndex;
    pState->pLoop = &pLoop->loop;

    pState->bInHandler = true;
    lock.unlock();
    HttpReply reply = [pState = *pRef](HttpResponse response) {
      std::lock_guard guard(pState->mutex);
      if (pState->bAnswered) return;
      pState->response = std::move(response);
      pState->bAnswered = true;
      // Touch nothing after the resume: the connection may finish (and free
      // the state) on another thread at once.
      if (pState->bSuspended && !pState->bGone) {
        MHD_resume_connection(pState->pConnection);
        // The daemon's own wake-up does not reach our loop: the loop takes another turn, which runs the daemon.
        pState->pLoop->Wake();
      }
    };
    try {
      pLoop->pImpl->handler(req, std::move(reply));
    } catch (...) {
      std::lock_guard guard(pState->mutex);
      if (!pState->bAnswered) {
        pState->response = Plain(500, "The request could not be handled; please try again later.\n");
        pState->bAnswered = true;
      }
    }
    lock.lock();
    pState->bInHandler = false;
    if (pState->bAnswered) return Queue(pConnection, pState->response);
    // Answered later, by this loop or another thread: wait without holding the loop.
    pState->bSuspended = true;
    MHD_suspend_connection(pConnection);
    return MHD_YES;
  }

  MHD_Daemon* StartDaemon(Loop& l) {
    // No listening socket and no thread of its own: the loop accepts and runs it.
    unsigned nFlags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET;
    MHD_OptionItem ops[] = {
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.nMaxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.nIdleTimeoutS), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.nMaxRequestBytes), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::OnUri), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), &l},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), &l},
        {MHD_OPTION_END, 0, nullptr},
    };
    return MHD_start_daemon(nFlags, 0, nullptr, nullptr, &Impl::OnAccess, &l, MHD_OPTION_ARRAY, ops, MHD_OPTION_END);
  }
};

namespace {

// The listening socket every loop accepts from; -1 and a reason on failure.
int OpenListener(const std::string& strHost, int nPort, uint16_t& nBound, std::string& strError) {
  sockaddr_storage addr{};
  socklen_t nLen = 0;
  auto* p4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* p6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, strHost.c_str(), &p4->sin_addr) == 1) {
    p4->sin_family = AF_INET;
    p4->sin_port = htons(static_cast<uint16_t>(nPort));
    nLen = sizeof *p4;
  } else if (inet_pton(AF_INET6, strHost.c_str(), &p6->sin6_addr) == 1) {
    p6->sin6_family = AF_INET6;
    p6->sin6_port = htons(static_cast<uint16_t>(nPort));
    nLen = sizeof *p6;
  } else {
    strError = "the address is not a numeric IPv4 or IPv6 address";
    return -1;
  }
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    strError = std::string("no socket: ") + std::strerror(errno);
    return -1;
  }
  int nYes = 1;
  // SO_REUSEADDR lets a restarted dispatcher bind at once; on Linux it never
  // lets two listen on one port, so a second dispatcher still fails.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes);
  if (addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nYes, sizeof nYes);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), nLen) != 0 || listen(fd, SOMAXCONN) != 0) {
    close(fd);
    strError = "the address is not on this machine, the port is in use, or it needs more privileges";
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t nBoundLen = sizeof bound;
  nBound = static_cast<uint16_t>(nPort);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &nBoundLen) == 0) {
    nBound = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  return fd;
}

}  // namespace

std::unique_ptr<CHttpServer> CHttpServer::Start(const std::string& strHost, int nPort, const HttpLimits& limits,
                                                HttpHandler handler, std::string& strError, const LoopSetup& setup) {
  std::unique_ptr<CHttpServer> pServer(new CHttpServer);
  pServer->m_pImpl = std::make_unique<Impl>();
  Impl* pImpl = pServer->m_pImpl.get();
  pImpl->handler = std::move(handler);
  pImpl->limits = limits;
  pImpl->fdListen = OpenListener(strHost, nPort, pServer->m_nPort, strError);
  if (pImpl->fdListen < 0) return nullptr;
  for (unsigned i = 0; i < (limits.nThreads ? limits.nThreads : 1); ++i) {
    auto pLoop = std::make_unique<Impl::Loop>();
    pLoop->pImpl = pImpl;
    pLoop->nIndex = i;
    pLoop->fdListen = pImpl->fdListen;
    Impl::Loop& l = *pLoop;
    pImpl->loops.push_back(std::move(pLoop));
    l.pDaemon = l.loop.Ok() ? pImpl->StartDaemon(l) : nullptr;
    const MHD_DaemonInfo* pInfo = l.pDaemon ? MHD_get_daemon_info(l.pDaemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    if (!pInfo || !l.loop.Watch(pInfo->epoll_fd, EPOLLIN, [](uint32_t) {}) || !pImpl->Listen(l)) {
      strError = "the HTTP server could not start (out of memory or descriptors)";
      return nullptr;
    }
    l.loop.AddTurn([pImpl, &l] { return pImpl->Turn(l); });
  }
  if (setup) {
    for (auto& pLoop : pImpl->loops) setup(pLoop->nIndex, pLoop->loop);
  }
  for (auto& pLoop : pImpl->loops) pLoop->loop.Start();
  return pServer;
}

CHttpServer::~CHttpServer() { Stop(); }

unsigned CHttpServer::Loops() const { return m_pImpl ? static_cast<unsigned>(m_pImpl->loops.size()) : 0; }

CEventLoop& CHttpServer::Loop(unsigned nLoop) { return m_pImpl->loops.at(nLoop)->loop; }

void CHttpServer::StopAccepting() {
  if (!m_pImpl) return;
  std::lock_guard lock(m_pImpl->stopMutex);
  if (m_pImpl->bAcceptStopped || m_pImpl->bStopped) return;
  m_pImpl->bAcceptStopped = true;
  for (auto& pLoop : m_pImpl->loops) {
    Impl::Loop& l = *pLoop;
    l.loop.Call([&] {
      if (l.bListening) l.loop.Unwatch(l.fdListen);
      l.bListening = false;
      l.bAcceptStopped = true;
    });
  }
  close(m_pImpl->fdListen);
  m_pImpl->fdListen = -1;
}

void CHttpServer::Stop() {
  if (!m_pImpl) return;
  std::lock_guard lock(m_pImpl->stopMutex);
  if (m_pImpl->bStopped) return;
  m_pImpl->bStopped = true;
  // The loops end first; then each daemon closes its connections on this thread.
  for (auto& pLoop : m_pImpl->loops) pLoop->loop.Stop();
  for (auto& pLoop : m_pImpl->loops) {
    if (pLoop->pDaemon) MHD_stop_daemon(pLoop->pDaemon);
    pLoop->pDaemon = nullptr;
  }
}

}  // namespace veltroy::stats
