/*
 * Serves HTTP through libmicrohttpd callbacks and lets a handler answer at once or later from
 * another thread. OnUri creates the RequestState, OnAccess moves it through its phases and calls
 * the handler, and OnCompleted releases the library's reference. A reply given during the handler
 * call is queued directly; otherwise the connection is suspended, and the reply stores the
 * response and resumes it, so that OnAccess runs again and sends it. To shut down, call
 * StopAccepting, let pending replies finish, then call Stop.
 */
#include "stats_http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace veltroy::stats {

namespace {

// One request, from the moment its request line arrived until it is done.
struct RequestState {
  std::string strUri;
  MHD_Connection* pConnection = nullptr;
  // Guards the answer and the suspended flag, which the polling thread and the replying thread
  // both use.
  std::mutex mutex;
  // 0: nothing seen; 1: headers seen, waiting for the end of the request;
  // 2: handed to the handler.
  int nPhase = 0;
  bool bInHandler = false;
  bool bSuspended = false;
  bool bAnswered = false;
  HttpResponse response;
};
using StateRef = std::shared_ptr<RequestState>;

std::string PeerAddress(MHD_Connection* pConnection) {
  const MHD_ConnectionInfo* pInfo = MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!pInfo || !pInfo->client_addr) return "";
  char sz[INET6_ADDRSTRLEN] = "";
  const sockaddr* pAddr = pInfo->client_addr;
  if (pAddr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pAddr)->sin_addr, sz, sizeof sz);
  } else if (pAddr->sa_family == AF_INET6) {
    const auto* p6 = reinterpret_cast<const sockaddr_in6*>(pAddr);
    // An IPv4 client on an IPv6 socket appears as a mapped address; its last four bytes give the
    // same text as on an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&p6->sin6_addr)) {
      inet_ntop(AF_INET, &p6->sin6_addr.s6_addr[12], sz, sizeof sz);
    } else {
      inet_ntop(AF_INET6, &p6->sin6_addr, sz, sizeof sz);
    }
  }
  return sz;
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
  HttpHandler handler;
  MHD_Daemon* pDaemon = nullptr;
  std::mutex stopMutex;
  bool bAcceptStopped = false;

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

  static void OnCompleted(void*, MHD_Connection*, void** ppReqCls, MHD_RequestTerminationCode) {
    std::unique_ptr<StateRef> pRef(static_cast<StateRef*>(*ppReqCls));
    *ppReqCls = nullptr;
  }

  // A request without a body normally takes two calls, one for its headers and one at its end, and
  // a third after the resume when the answer came late. MHD_NO drops the connection.
  static MHD_Result OnAccess(void* pCls, MHD_Connection* pConnection, const char*, const char* pszMethod, const char*,
                             const char*, size_t* pnUploadSize, void** ppReqCls) {
    auto* pImpl = static_cast<Impl*>(pCls);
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
      const char* pszLength = MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, "Content-Length");
      const char* pszChunked = MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, "Transfer-Encoding");
      // A missing length or exactly 0 passes; any Transfer-Encoding counts as a body.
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

    pState->bInHandler = true;
    // A handler may reply on this same thread before it returns, and the reply locks the mutex;
    // holding it here would deadlock.
    lock.unlock();
    // The captured shared_ptr keeps the state alive as long as a copy of the reply exists. A
    // second answer is ignored, and a reply that is never called leaves the connection suspended.
    HttpReply reply = [pState = *pRef](HttpResponse response) {
      std::lock_guard guard(pState->mutex);
      if (pState->bAnswered) return;
      pState->response = std::move(response);
      pState->bAnswered = true;
      // Touch nothing after the resume: the connection may finish (and free
      // the state) on another thread at once.
      if (pState->bSuspended) MHD_resume_connection(pState->pConnection);
    };
    try {
      // req lives only until OnAccess returns, so a handler that answers later must copy what it
      // needs.
      pImpl->handler(req, std::move(reply));
    } catch (...) {
      // An answer given before the exception stands; otherwise the 500 wins and a later reply does
      // nothing.
      std::lock_guard guard(pState->mutex);
      if (!pState->bAnswered) {
        pState->response = Plain(500, "The request could not be handled; please try again later.\n");
        pState->bAnswered = true;
      }
    }
    // The lock stays held from here through the suspend. A reply on another thread either came
    // first and is queued now, or waits and then finds bSuspended set, so a resume cannot come
    // before its suspend.
    lock.lock();
    pState->bInHandler = false;
    if (pState->bAnswered) return Queue(pConnection, pState->response);
    // Answered later from another thread: wait without holding this thread.
    pState->bSuspended = true;
    MHD_suspend_connection(pConnection);
    return MHD_YES;
  }
};

std::unique_ptr<CHttpServer> CHttpServer::Start(const std::string& strHost, int nPort, const HttpLimits& limits,
                                                HttpHandler handler, std::string& strError) {
  sockaddr_storage addr{};
  unsigned nFlags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
  // Both pointers view the same storage. Host names fail, as nothing is looked up. nPort must be
  // within 0 to 65535, since the casts would turn 65536 into 0.
  auto* p4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* p6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, strHost.c_str(), &p4->sin_addr) == 1) {
    p4->sin_family = AF_INET;
    p4->sin_port = htons(static_cast<uint16_t>(nPort));
  } else if (inet_pton(AF_INET6, strHost.c_str(), &p6->sin6_addr) == 1) {
    p6->sin6_family = AF_INET6;
    p6->sin6_port = htons(static_cast<uint16_t>(nPort));
    nFlags |= MHD_USE_IPv6;
  } else {
    strError = "the address is not a numeric IPv4 or IPv6 address";
    return nullptr;
  }

  std::unique_ptr<CHttpServer> pServer(new CHttpServer);
  pServer->m_pImpl = std::make_unique<Impl>();
  Impl* pImpl = pServer->m_pImpl.get();
  // Set before the daemon starts, because a request can arrive at once.
  pImpl->handler = std::move(handler);
  MHD_OptionItem ops[] = {
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(limits.nThreads ? limits.nThreads : 1), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.nMaxConnections), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits.nMaxPerClient), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.nIdleTimeoutS), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.nMaxRequestBytes), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::OnUri), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), nullptr},
      {MHD_OPTION_END, 0, nullptr},
  };
  pImpl->pDaemon = MHD_start_daemon(nFlags, static_cast<uint16_t>(nPort), nullptr, nullptr, &Impl::OnAccess, pImpl,
                                    MHD_OPTION_ARRAY, ops, MHD_OPTION_END);
  if (!pImpl->pDaemon) {
    strError = "the address is not on this machine, the port is in use, or it needs more privileges";
    return nullptr;
  }
  const MHD_DaemonInfo* pInfo = MHD_get_daemon_info(pImpl->pDaemon, MHD_DAEMON_INFO_BIND_PORT);
  pServer->m_nPort = pInfo ? pInfo->port : static_cast<uint16_t>(nPort);
  return pServer;
}

CHttpServer::~CHttpServer() { Stop(); }

void CHttpServer::StopAccepting() {
  if (!m_pImpl) return;
  std::lock_guard lock(m_pImpl->stopMutex);
  if (!m_pImpl->pDaemon || m_pImpl->bAcceptStopped) return;
  m_pImpl->bAcceptStopped = true;
  // Quiescing hands the listening socket back to the caller, which must close it.
  MHD_socket s = MHD_quiesce_daemon(m_pImpl->pDaemon);
  if (s != MHD_INVALID_SOCKET) close(s);
}

void CHttpServer::Stop() {
  if (!m_pImpl) return;
  std::lock_guard lock(m_pImpl->stopMutex);
  if (!m_pImpl->pDaemon) return;
  // Joins the polling threads, so Stop must not be called from a handler running on one. A second
  // caller waits on the mutex and then finds the pointer null.
  MHD_stop_daemon(m_pImpl->pDaemon);
  m_pImpl->pDaemon = nullptr;
}

}  // namespace veltroy::stats
