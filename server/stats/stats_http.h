// The dispatcher's HTTP front: an event-driven server (libmicrohttpd driven
// by event loops of our own, one per polling thread, all accepting from one
// listening socket). A request waiting for its answer is suspended, not
// parked on a thread, and idle or slow connections cost a socket and a
// little memory, never a worker; limits per client address (across all
// loops), on the header size and on idle time keep a flood from crowding out
// the installers. Each loop can watch descriptors of its own (the database
// connections of that thread), so a handler may answer from that loop later
// without any other thread taking part.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltroy::stats {

struct HttpRequest {
  std::string strMethod;
  std::string strPath;   // as sent, before the '?'
  std::string strQuery;  // as sent, after the first '?'
  std::string strPeer;   // the client's IP address
  unsigned nLoop = 0;    // the loop (and thread) the handler runs on
};

struct HttpResponse {
  int nStatus = 200;
  std::string strContentType;
  std::string strBody;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request exactly once, from any thread, at any time after the
// handler was called.
using HttpReply = std::function<void(HttpResponse)>;
using HttpHandler = std::function<void(const HttpRequest&, HttpReply)>;

class CEventLoop;
// Called once per loop, before any loop runs, on the caller of Start: what
// the loop shall watch besides its connections.
using LoopSetup = std::function<void(unsigned nLoop, CEventLoop& loop)>;

struct HttpLimits {
  unsigned nThreads = 4;                // polling threads, one event loop each
  unsigned nMaxConnections = 4000;      // all clients together
  unsigned nMaxPerClient = 256;         // connections from one IP address
  unsigned nIdleTimeoutS = 10;          // a connection silent this long is closed
  unsigned nHeaderTimeoutS = 10;        // a request's head must arrive whole this soon after the connection opened
                                        // or the previous answer went, however its bytes trickle
  size_t nMaxRequestBytes = 16 * 1024;  // request line and headers (larger: 431/414)
};

class CHttpServer {
 public:
  // Binds strHost:nPort (0: any free port) and serves on its own threads;
  // nullptr and the reason (without the address) on failure.
  static std::unique_ptr<CHttpServer> Start(const std::string& strHost, int nPort, const HttpLimits& limits,
                                            HttpHandler handler, std::string& strError,
                                            const LoopSetup& setup = nullptr);
  ~CHttpServer();
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;

  uint16_t Port() const { return m_nPort; }
  unsigned Loops() const;
  CEventLoop& Loop(unsigned nLoop);
  // Stops accepting new connections; requests in progress can still be answered.
  void StopAccepting();
  // Ends the loops, closes every connection and joins the threads;
  // idempotent. Answers after it are dropped.
  void Stop();

  struct Impl;

 private:
  CHttpServer() = default;
  std::unique_ptr<Impl> m_pImpl;
  uint16_t m_nPort = 0;
};

}  // namespace veltroy::stats
