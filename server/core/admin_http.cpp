/*
 * Accepts connections on one listening socket and answers one request on each, then closes it.
 * Bind opens the socket and starts the accept chain. Each accepted socket becomes a
 * CAdminConnection that collects the request head, has ParseAdminRequestLine split it, calls the
 * handler with the path and writes the reply. Pending asio operations hold shared pointers to the
 * connection and to the State, so both live until their last callback has gone. The State carries
 * the count of open connections that enforces the limit.
 */
#include "admin_http.h"

#include <atomic>
#include <sstream>

#include "server.h"

namespace veltroy::server {

using asio::ip::tcp;

// Kept apart from CAdminHttp so that callbacks still queued after its destruction find a live
// acceptor and handler. ioc is a reference, so the io_context must outlive the State. nOpen is
// atomic because connections run on strands of their own.
struct CAdminHttp::State : std::enable_shared_from_this<CAdminHttp::State> {
  State(asio::io_context& io, AdminHandler h) : acceptor(asio::make_strand(io)), handler(std::move(h)), ioc(io) {}
  tcp::acceptor acceptor;
  AdminHandler handler;
  asio::io_context& ioc;
  std::atomic<size_t> nOpen{0};
  void Accept();
};

namespace {

const char* StatusText(int n) {
  switch (n) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

class CAdminConnection : public std::enable_shared_from_this<CAdminConnection> {
 public:
  // The timer takes the socket's executor, so its callback and the read and write callbacks share
  // one strand and never run at the same time.
  CAdminConnection(tcp::socket sock, std::shared_ptr<CAdminHttp::State> pState)
      : m_sock(std::move(sock)), m_timer(m_sock.get_executor()), m_pState(std::move(pState)) {
    ++m_pState->nOpen;
  }
  // Frees the slot that the constructor took, whichever way the connection ended.
  ~CAdminConnection() { --m_pState->nOpen; }

  // One deadline covers the reading and the reply, because the timer is not restarted between
  // reads. Closing the socket on expiry makes the pending operation end with an error, which
  // releases the connection.
  void Start() {
    m_timer.expires_after(CAdminHttp::kHeadTimeout);
    m_timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) {
        std::error_code ign;
        self->m_sock.close(ign);
      }
    });
    Read();
  }

 private:
  void Read() {
    m_sock.async_read_some(asio::buffer(m_buf), [self = shared_from_this()](const std::error_code& ec, size_t n) {
      if (ec) {
        // Without the cancel, the waiting timer would hold the connection and its slot until the
        // time-out.
        self->m_timer.cancel();
        return;
      }
      self->m_strHead.append(self->m_buf.data(), n);
      // Searches the collected text, not the last piece, as the blank line may be split across two
      // reads.
      const size_t nEnd = self->m_strHead.find("\r\n\r\n");
      if (nEnd == std::string::npos) {
        if (self->m_strHead.size() >= CAdminHttp::kMaxHeadBytes)
          return self->Answer({431, "text/plain; charset=utf-8", "request head too large\n"}, false);
        return self->Read();
      }
      std::string strMethod, strPath;
      if (!ParseAdminRequestLine(self->m_strHead.substr(0, nEnd), strMethod, strPath))
        return self->Answer({400, "text/plain; charset=utf-8", "only GET and HEAD are served here\n"}, false);
      self->Answer(self->m_pState->handler(strPath), strMethod == "HEAD");
    });
  }

  // For HEAD the Content-Length still gives the size of the body that GET would send.
  void Answer(const AdminResponse& r, bool bHeadOnly) {
    std::ostringstream os;
    os << "HTTP/1.1 " << r.nStatus << ' ' << StatusText(r.nStatus) << "\r\nContent-Type: " << r.strContentType
       << "\r\nContent-Length: " << r.strBody.size() << "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!bHeadOnly) os << r.strBody;
    // async_write does not copy the bytes, so they must stay in a member until it has finished.
    m_strOut = os.str();
    asio::async_write(m_sock, asio::buffer(m_strOut), [self = shared_from_this()](const std::error_code&, size_t) {
      std::error_code ign;
      self->m_sock.shutdown(tcp::socket::shutdown_both, ign);
      self->m_sock.close(ign);
      self->m_timer.cancel();
    });
  }

  tcp::socket m_sock;
  asio::steady_timer m_timer;
  std::shared_ptr<CAdminHttp::State> m_pState;
  std::array<char, 1024> m_buf{};
  std::string m_strHead, m_strOut;
};

}  // namespace

// For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, the target is "/metrics?x=1" and
// strPath becomes "/metrics". A target that does not start with '/' is refused. The outputs may
// already be set when the result is false.
bool ParseAdminRequestLine(const std::string& strHead, std::string& strMethod, std::string& strPath) {
  const std::string strLine = strHead.substr(0, strHead.find("\r\n"));
  const size_t nSp1 = strLine.find(' ');
  if (nSp1 == std::string::npos) return false;
  const size_t nSp2 = strLine.find(' ', nSp1 + 1);
  if (nSp2 == std::string::npos || strLine.compare(nSp2 + 1, 7, "HTTP/1.") != 0) return false;
  strMethod = strLine.substr(0, nSp1);
  if (strMethod != "GET" && strMethod != "HEAD") return false;
  const std::string strTarget = strLine.substr(nSp1 + 1, nSp2 - nSp1 - 1);
  strPath = strTarget.substr(0, strTarget.find('?'));
  return !strPath.empty() && strPath[0] == '/';
}

// Each callback starts the next accept, so an ordinary accept error or a full server does not end
// the chain; closing the acceptor does.
void CAdminHttp::State::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](const std::error_code& ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      if (self->nOpen.load() >= CAdminHttp::kMaxConnections) {
        std::error_code ign;
        s.close(ign);
      } else {
        std::make_shared<CAdminConnection>(std::move(s), self)->Start();
      }
    }
    self->Accept();
  });
}

CAdminHttp::CAdminHttp(asio::io_context& io, AdminHandler handler)
    : m_p(std::make_shared<State>(io, std::move(handler))) {}

CAdminHttp::~CAdminHttp() { Close(); }

// Takes a literal IP address, not a host name. Each socket step runs only if the one before
// succeeded, so ec keeps the first error.
bool CAdminHttp::Bind(const std::string& strListen, std::string& strError) {
  std::string strHost;
  uint16_t nPort = 0;
  if (!ParseHostPort(strListen, strHost, nPort)) {
    strError = "--admin-listen " + strListen + ": expected ADDR:PORT (for example 127.0.0.1:9210)";
    return false;
  }
  std::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(strHost, ec);
  if (ec) {
    strError = "--admin-listen " + strListen + ": " + strHost + " is not an IP address";
    return false;
  }
  const tcp::endpoint ep(addr, nPort);
  auto& acc = m_p->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    strError = "cannot listen on --admin-listen " + strListen + ": " + ec.message();
    return false;
  }
  // Asks the socket for its address, so that with port 0 the text shows the port the system chose.
  const tcp::endpoint bound = acc.local_endpoint(ec);
  m_strBound = (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) + ":" +
               std::to_string(bound.port());
  asio::post(acc.get_executor(), [p = m_p] { p->Accept(); });
  return true;
}

// The close is posted to the acceptor's strand, so it cannot run alongside an accept callback. The
// destructor calls this too, and a second close does no harm.
void CAdminHttp::Close() {
  if (!m_p) return;
  asio::post(m_p->acceptor.get_executor(), [p = m_p] {
    std::error_code ign;
    p->acceptor.close(ign);
  });
}

}  // namespace veltroy::server
