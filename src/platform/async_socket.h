// Asynchronous TCP socket on the event loop, with the notifications the
// message socket is written against (OnConnect, OnReceive, OnSend, OnClose)
// and WinSock error numbers (see socket_errors.h).
//
// Readiness is level-triggered: OnReceive comes again while unread data
// remains; OnSend when the socket became writable after a write would have
// blocked (the write watch is on only while a connect or a blocked write is
// pending); OnClose(0) once when the peer closed (a receive returned 0), or
// OnClose(error) when the connection failed; OnConnect once when a connect
// completes, always delivered through the loop, never inside Connect; after a
// successful connect one OnSend(0) follows (the socket is writable).
//
// Connect returns false with 10035 for every attempt it could start; failures
// that concern the destination (refused, unreachable, unknown host, port 0)
// arrive as OnConnect(error) too. Only a socket that is not open (10038), is
// already connecting (10037) or connected (10056), or cannot get a fresh
// descriptor after a failed attempt, fails at once.
//
// After Close no notification of the closed connection is delivered, even
// one already on its way; the object may be destroyed from a posted call (or
// any notification) and nothing queued will touch it. A nested loop run from
// inside a notification (a modal box) goes on delivering notifications, this
// socket's own included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/event_loop.h"

#ifdef _WIN32
// WinSock defines FD_READ ... FD_CLOSE as macros, with the values of the
// enum below; here they are the class's own names. The header brings in no
// system header (the core must not see windows.h and its macros); a file
// that includes WinSock after this header undefines them again.
#undef FD_READ
#undef FD_WRITE
#undef FD_OOB
#undef FD_ACCEPT
#undef FD_CONNECT
#undef FD_CLOSE
// A file of a Windows face that included windows.h first: its MessageBox
// macro would rename the window interface's member after window.h.
#undef MessageBox
#endif

namespace veltroy {

class CThreads;

class CAsyncSocket {
 public:
  enum : long { FD_READ = 1, FD_WRITE = 2, FD_OOB = 4, FD_ACCEPT = 8, FD_CONNECT = 16, FD_CLOSE = 32 };

  explicit CAsyncSocket(IEventLoop& loop);
  virtual ~CAsyncSocket();
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // Creates a non-blocking stream socket with the notifications of lEvent.
  bool Create(unsigned nSocketPort = 0, long lEvent = 63, const char* pszSocketAddress = nullptr);
  // Adopts a connected descriptor (tests, socket pairs). Makes it non-blocking.
  bool Attach(int fd, long lEvent = 63);
  // Starts a connection. Returns false with GetLastError() 10035 when the
  // attempt is under way (its outcome arrives as OnConnect); false with
  // another error when it could not start. Host names are resolved off the
  // loop thread; an unknown host ends in OnConnect(11001).
  bool Connect(const std::string& host, unsigned port);
  // How long one address may take to answer a connect before it counts as
  // timed out (10060) and the next address, if any, is tried. 21 s by default
  // (the usual TCP connect time-out users know); 0 leaves it to the system
  // (about two minutes on Linux).
  void SetConnectTimeout(uint32_t ms);
  // Returns the count received, 0 at end of stream, or -1 (GetLastError).
  int Receive(void* pBuf, int nLen);
  // Returns the count written or -1 (GetLastError; 10035 when it would block).
  int Send(const void* pBuf, int nLen);
  // Stops every watch and closes the descriptor. Safe to call twice, and from
  // inside any notification.
  virtual void Close();

  // Up to n OnReceive notifications per readiness report, back to back, as
  // long as each one's Receive filled its whole buffer (more data is then
  // most likely waiting). Saves a poll per notification for a reader that
  // takes one receive per notification; 1 (the default) asks the loop every
  // time. A spare notification finds 10035.
  void SetReceiveBurst(int nNotifications);
  // While paused, no OnReceive (nor the OnClose of a peer's end, which is
  // found by reading) is delivered; the data waits in the system's buffer.
  // A bandwidth limit pauses between its receives.
  void PauseReceive(bool bPaused);
  // Bytes Receive returned on this object so far.
  uint64_t BytesReceived() const { return m_nReceived; }
  // Where host names are looked up (null, the default: the default owner of
  // threads, threads.h). pThreads must outlive the socket.
  void SetThreads(CThreads* pThreads);

  int GetLastError() const { return m_nLastError; }
  bool IsOpen() const { return m_fd >= 0; }
  int Handle() const { return m_fd; }
  IEventLoop& Loop() const { return m_loop; }

  // Notifications, called on the loop thread.
  virtual void OnConnect(int nErrorCode);
  virtual void OnReceive(int nErrorCode);
  virtual void OnSend(int nErrorCode);
  virtual void OnClose(int nErrorCode);

 private:
  friend struct CAsyncSocketOps;
  struct Impl;
  IEventLoop& m_loop;
  int m_fd = -1;
  int m_nLastError = 0;
  uint64_t m_nReceived = 0;
  std::unique_ptr<Impl> m_pImpl;
};

}  // namespace veltroy
