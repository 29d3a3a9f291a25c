#include "server.h"

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "admin_http.h"
#include "common/log.h"
#include "proxy_header.h"
#include "session.h"
#include "signed_list.h"
#include "span_writer.h"

namespace veltroy::server {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

bool ParseHostPort(const std::string& strText, std::string& strHost, uint16_t& nPort) {
  size_t nColon = strText.rfind(':');
  if (nColon == std::string::npos || nColon == 0 || nColon + 1 >= strText.size()) return false;
  strHost = strText.substr(0, nColon);
  if (strHost.front() == '[') {
    if (strHost.size() < 3 || strHost.back() != ']') return false;
    strHost = strHost.substr(1, strHost.size() - 2);
  }
  const std::string strPort = strText.substr(nColon + 1);
  if (strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(strPort);
  if (n > 65535) return false;
  nPort = static_cast<uint16_t>(n);
  return true;
}

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  std::ostringstream os;
  if (ep.address().is_v6())
    os << '[' << ep.address().to_string() << "]:" << ep.port();
  else
    os << ep.address().to_string() << ':' << ep.port();
  return os.str();
}

class CConnection;

// Connections beyond --max-connections that still get a refusing frame
// before they are closed; past that they are closed unanswered.
constexpr size_t kRefusingConnections = 256;

// What every connection shares: the release, the options and the registry
// the graceful stop walks.
struct Shared {
  std::shared_ptr<const CRelease> pRelease;  // under mutex
  ServerOptions opts;
  // The options a reload may change; read by every connection's tick.
  std::atomic<size_t> nMaxConnections{4096};
  std::atomic<unsigned> nIdleTimeoutSec{120}, nKeepAliveSec{30}, nHandshakeTimeoutSec{30}, nGraceSec{30};
  CServerMetrics metrics;
  void SetLive(const LiveOptions& live) {
    nMaxConnections = live.nMaxConnections;
    nIdleTimeoutSec = live.nIdleTimeoutSec;
    nKeepAliveSec = live.nKeepAliveSec;
    nHandshakeTimeoutSec = live.nHandshakeTimeoutSec;
    nGraceSec = live.nGraceSec;
  }
  std::mutex mutex;
  std::unordered_map<CConnection*, std::weak_ptr<CConnection>> connections;
  bool bStopping = false;
  std::function<void()> onLastConnectionGone;  // while stopping
  // Connections with a write in flight. Beyond kMappedWriters of them, the
  // mapped pack's bytes go by sendfile: with that many writing at once, the
  // copies of one sendmsg per batch cost more CPU than the calls they save
  // (measured: 1 and 16 installs at once cheaper with sendmsg, 200 and 2000
  // with sendfile).
  static constexpr size_t kMappedWriters = 16;
  std::atomic<size_t> nWriting{0};
};

class CConnection : public std::enable_shared_from_this<CConnection> {
 public:
  CConnection(tcp::socket sock, Shared& shared)
      : m_sock(std::move(sock)), m_timer(m_sock.get_executor()), m_shared(shared), m_session(shared.pRelease) {
    std::error_code ec;
    const tcp::endpoint ep = m_sock.remote_endpoint(ec);
    m_strPeer = ec ? "?" : EndpointText(ep);
    if (shared.opts.bProxyProtocol) m_pProxy = std::make_unique<CProxyHeaderParser>();
    ++shared.metrics.nConnectionsAccepted;
    ++shared.metrics.nConnectionsOpen;
    m_sock.set_option(tcp::no_delay(true), ec);
    m_sock.non_blocking(true, ec);  // writes are ours (WriteSpans)
    m_tStart = m_tLastRead = m_tLastWrite = Clock::now();
  }

  // strRefusal not empty: refuse the connection at once with that reason.
  void Start(std::string strRefusal) {
    asio::post(m_sock.get_executor(), [self = shared_from_this(), strRefusal = std::move(strRefusal)] {
      self->ArmTimer();
      if (!strRefusal.empty()) {
        self->m_session.RefuseNow(strRefusal);
        return self->DoWrite();
      }
      self->DoRead();
    });
  }

  // Graceful stop: finish what is being sent, then close.
  void BeginStop() {
    asio::post(m_sock.get_executor(), [self = shared_from_this()] {
      self->m_bStopping = true;
      if (self->IdleForStop()) self->Close("server stopping");
    });
  }
  void ForceClose(const char* pszReason) {
    asio::post(m_sock.get_executor(), [self = shared_from_this(), pszReason] { self->Close(pszReason); });
  }

 private:
  // While stopping, a connection goes once nothing is being sent to it and
  // it asked for nothing for a second: an installer between two requests
  // (a round trip) is not cut off.
  bool IdleForStop() const {
    return !m_bWriting && !m_session.Busy() && Clock::now() - m_tLastRead >= std::chrono::seconds(1);
  }

  void DoRead() {
    if (m_bClosed || m_bReading) return;
    if (!m_bDraining && (m_session.Paused() || m_nReadEnd > m_nReadStart)) return;
    m_bReading = true;
    m_sock.async_read_some(asio::buffer(m_readBuf),
                           [self = shared_from_this()](const std::error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const std::error_code& ec, size_t n) {
    m_bReading = false;
    if (m_bClosed) return;
    if (ec) {
      if (m_bDraining) return Close(m_session.EndReason().c_str());
      return Close(ec == asio::error::eof ? "peer closed" : ("read failed: " + ec.message()).c_str());
    }
    m_tLastRead = Clock::now();
    if (m_bDraining) return DoRead();  // discard until the peer closes
    m_nReadStart = 0;
    m_nReadEnd = n;
    if (m_pProxy && !TakeProxyHeader()) return;
    Pump();
  }

  // Under --proxy-protocol the balancer's header comes first: it names the
  // client, whose address the log and the counters then use. false: the
  // header is not whole yet (reading again) or the connection went.
  bool TakeProxyHeader() {
    size_t nUsed = 0;
    const EProxy r = m_pProxy->Feed(m_readBuf.data(), m_nReadEnd, &nUsed);
    if (r == EProxy::kBad) {
      ++m_shared.metrics.nProxyRefused;
      Close("refused: " + m_pProxy->Error());
      return false;
    }
    if (r == EProxy::kNeedMore) {
      m_nReadStart = m_nReadEnd = 0;
      DoRead();
      return false;
    }
    ++m_shared.metrics.nProxyHeaders;
    if (!m_pProxy->Source().empty()) m_strPeer = m_pProxy->Source() + " via " + m_strPeer;
    m_pProxy.reset();
    m_nReadStart = nUsed;
    if (m_nReadStart == m_nReadEnd) m_nReadStart = m_nReadEnd = 0;
    return true;
  }

  // Feeds whatever input is waiting, then writes and reads as allowed.
  void Pump() {
    if (m_nReadEnd > m_nReadStart) {
      m_nReadStart += m_session.Feed(m_readBuf.data() + m_nReadStart, m_nReadEnd - m_nReadStart);
      if (m_nReadStart == m_nReadEnd) m_nReadStart = m_nReadEnd = 0;
      if (!m_bStartCounted && m_session.ListServed()) {
        m_bStartCounted = true;
        ++m_shared.metrics.nInstallsStarted;
      }
    }
    if (m_session.MustClose()) return Close(m_session.EndReason().c_str());
    DoWrite();
    DoRead();
  }

  void DoWrite() {
    if (m_bClosed || m_bWriting) return;
    if (!m_session.PrepareWrite(m_spans)) {
      if (m_session.CloseAfterDrain() && !m_bDraining) {
        // Refused: let the peer read our refusal before the connection
        // goes; closing with unread input would reset it first.
        m_bDraining = true;
        std::error_code ign;
        m_sock.shutdown(tcp::socket::shutdown_send, ign);
        m_tDrainStart = Clock::now();
        DoRead();
      } else if (m_bStopping && IdleForStop()) {
        Close("server stopping");
      }
      return;
    }
    SetWriting(true);
    m_nSpan = m_nSpanOffset = 0;
    m_tWriteProgress = Clock::now();
    // Frames of a batch go out as full segments; the cork comes off when
    // the batch is written.
    m_bCorked = SetCork(m_sock.native_handle(), true);
    ContinueWrite();
  }

  // Writes as far as the socket takes, then waits for it to be writable.
  // Every partial write counts as progress: a slow reader that still takes
  // bytes is not mistaken for a vanished one.
  void ContinueWrite() {
    size_t nWritten = 0;
    int nErrno = 0;
    const bool bFromFile = m_shared.nWriting.load(std::memory_order_relaxed) > Shared::kMappedWriters;
    const EWrite r = WriteSpans(m_sock.native_handle(), m_spans, m_nSpan, m_nSpanOffset, nWritten, nErrno, bFromFile);
    if (nWritten) m_tWriteProgress = Clock::now();
    if (r == EWrite::kDone) return OnWrite({});
    if (r == EWrite::kFailed) return OnWrite(std::error_code(nErrno, std::system_category()));
    m_sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->m_bClosed) return self->OnWrite(ec);
      self->ContinueWrite();
    });
  }

  // m_bWriting, counted in the shared nWriting. A write in flight always
  // ends in OnWrite (a closed socket's wait ends with an error).
  void SetWriting(bool bWriting) {
    if (bWriting == m_bWriting) return;
    m_bWriting = bWriting;
    if (bWriting)
      m_shared.nWriting.fetch_add(1, std::memory_order_relaxed);
    else
      m_shared.nWriting.fetch_sub(1, std::memory_order_relaxed);
  }

  void OnWrite(const std::error_code& ec) {
    SetWriting(false);
    if (m_bClosed) return;
    if (m_bCorked) m_bCorked = !SetCork(m_sock.native_handle(), false);
    if (ec) return Close(("write failed: " + ec.message()).c_str());
    m_session.WriteDone();
    m_tLastWrite = Clock::now();
    Pump();
  }

  void ArmTimer() {
    m_timer.expires_after(std::chrono::seconds(1));
    m_timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->OnTick();
    });
  }

  void OnTick() {
    if (m_bClosed) return;
    const auto now = Clock::now();
    const Shared& o = m_shared;
    auto older = [&](Clock::time_point t, unsigned nSec) { return now - t >= std::chrono::seconds(nSec); };
    if (m_bDraining) {
      if (older(m_tDrainStart, 2)) return Close(m_session.EndReason().c_str());
    } else if (!m_session.Ready() && !m_session.CloseAfterDrain() && older(m_tStart, o.nHandshakeTimeoutSec.load())) {
      return Close("no opening frame in time");
    } else if (m_bWriting && older(m_tWriteProgress, o.nIdleTimeoutSec.load())) {
      return Close("write stalled (slow or vanished reader)");
    } else if (!m_bWriting && !m_session.HasOutput() && older(m_tLastRead, o.nIdleTimeoutSec.load()) &&
               older(m_tLastWrite, o.nIdleTimeoutSec.load())) {
      return Close("idle time-out");
    } else if (m_bStopping && IdleForStop()) {
      return Close("server stopping");
    }
    const unsigned nKeepAliveSec = o.nKeepAliveSec.load();
    if (nKeepAliveSec > 0 && !m_bWriting && older(m_tLastWrite, nKeepAliveSec) && m_session.QueueKeepAlive()) DoWrite();
    ArmTimer();
  }

  void Close(const char* pszReason) { Close(std::string(pszReason)); }
  void Close(const std::string& strWhy) {
    if (m_bClosed) return;
    // A refused or broken session knows best why it ended.
    const std::string& strReason = m_session.EndReason().empty() ? strWhy : m_session.EndReason();
    m_bClosed = true;
    std::error_code ign;
    m_timer.cancel();
    m_sock.close(ign);
    std::ostringstream os;
    os << "peer " << m_strPeer << " products ";
    const auto& ids = m_session.ProductIds();
    if (ids.empty()) os << '-';
    for (size_t i = 0; i < ids.size(); ++i) os << (i ? "," : "") << ids[i];
    const double dSec = std::chrono::duration<double>(Clock::now() - m_tStart).count();
    char szDur[32];
    std::snprintf(szDur, sizeof szDur, "%.3f", dSec);
    os << " files " << m_session.FilesServed() << " bytes " << m_session.BytesWritten() << " duration " << szDur
       << "s end " << strReason << m_session.CipherHint();
    LogLine(os.str());
    Count(strReason);
    std::function<void()> onLast;
    {
      std::lock_guard<std::mutex> lock(m_shared.mutex);
      m_shared.connections.erase(this);
      if (m_shared.bStopping && m_shared.connections.empty()) onLast = m_shared.onLastConnectionGone;
    }
    if (onLast) onLast();
  }

  void Count(const std::string& strReason) {
    CServerMetrics& m = m_shared.metrics;
    --m.nConnectionsOpen;
    m.nBytesSent += m_session.BytesWritten();
    m.nFilesServed += m_session.FilesServed();
    if (m_session.ListServed()) {
      m.CountEnd(ClassifyEnd(strReason, m_session.Busy()));
    } else if (strReason.rfind("refused", 0) == 0) {
      ++m.nConnectionsRefused;
    }
  }

  tcp::socket m_sock;
  asio::steady_timer m_timer;
  Shared& m_shared;
  std::unique_ptr<CProxyHeaderParser> m_pProxy;
  CServerSession m_session;
  std::string m_strPeer;
  // Requests are small (a file request is a 44-byte frame): a small buffer
  // keeps an idle connection cheap.
  std::array<uint8_t, 2048> m_readBuf{};
  size_t m_nReadStart = 0, m_nReadEnd = 0;
  std::vector<CServerSession::Span> m_spans;
  size_t m_nSpan = 0, m_nSpanOffset = 0;
  bool m_bCorked = false;
  bool m_bStartCounted = false;
  bool m_bReading = false, m_bWriting = false, m_bClosed = false, m_bStopping = false, m_bDraining = false;
  Clock::time_point m_tStart, m_tLastRead, m_tLastWrite, m_tWriteProgress, m_tDrainStart;
};

}  // namespace

struct CServer::Impl {
  asio::io_context io;
  Shared shared;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // The stop machinery (signals, grace timer) lives on one strand: signal
  // handlers, the stop and the final clean-up never race.
  asio::strand<asio::io_context::executor_type> ctl{asio::make_strand(io)};
  asio::signal_set signals{ctl};
  bool bSignalsAdded = false;
  asio::steady_timer grace{ctl};
  bool bStopRequested = false;  // on ctl
  bool bFinished = false;       // on ctl

  ReleaseLoader loader;
  OptionsLoader optionsLoader;
  std::unique_ptr<CAdminHttp> admin;
  bool bReloading = false;  // on ctl
  std::thread reloadThread;
  Clock::time_point tLastAcceptLog{};  // on ctl
  size_t nAcceptFailuresUnlogged = 0;  // on ctl

  static bool OutOfDescriptors(const std::error_code& ec) {
    const int n = ec.value();
    // asio reports errno values in its own system category.
    return ec.category() == asio::system_category() && (n == EMFILE || n == ENFILE || n == ENOBUFS || n == ENOMEM);
  }

  // At most one line a second, however often accept fails.
  void LogAcceptFailure(const std::error_code& ec, bool bPaused) {
    const auto now = Clock::now();
    if (now - tLastAcceptLog < std::chrono::seconds(1)) {
      ++nAcceptFailuresUnlogged;
      return;
    }
    size_t nLive = 0;
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      nLive = shared.connections.size();
    }
    std::string strLine = "accept failed: " + ec.message();
    if (bPaused) strLine += "; accepting paused briefly, serving the " + std::to_string(nLive) + " open connection(s)";
    if (nAcceptFailuresUnlogged)
      strLine += " (" + std::to_string(nAcceptFailuresUnlogged) + " more failure(s) since the last such line)";
    LogLine(strLine);
    tLastAcceptLog = now;
    nAcceptFailuresUnlogged = 0;
  }

  void Accept(tcp::acceptor& acc) {
    acc.async_accept(asio::make_strand(io), [this, &acc](const std::error_code& ec, tcp::socket sock) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) return;
        const bool bExhausted = OutOfDescriptors(ec);
        LogAcceptFailure(ec, bExhausted);
        if (!bExhausted) return Accept(acc);  // the next one may succeed
        // Out of descriptors: the waiting connection stays in the backlog and
        // would fail again at once; wait for connections to end meanwhile.
        auto pTimer = std::make_shared<asio::steady_timer>(ctl, std::chrono::milliseconds(100));
        pTimer->async_wait([this, &acc, pTimer](const std::error_code& e) {
          if (!e && acc.is_open()) Accept(acc);
        });
        return;
      }
      std::shared_ptr<CConnection> pConn;
      bool bFull = false;
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.bStopping) return;
        const size_t nLive = shared.connections.size();
        const size_t nMax = shared.nMaxConnections.load();
        if (nLive >= nMax + kRefusingConnections) {
          // Flooded: not even a refusal.
          std::error_code ign;
          const tcp::endpoint ep = sock.remote_endpoint(ign);
          sock.close(ign);
          ++shared.metrics.nConnectionsRefused;
          LogLine("peer " + EndpointText(ep) + " closed: connection limit " + std::to_string(nMax) + " reached");
        } else {
          pConn = std::make_shared<CConnection>(std::move(sock), shared);
          shared.connections.emplace(pConn.get(), pConn);
          bFull = nLive >= nMax;
        }
      }
      // A full server answers with a refusing opening frame, which the
      // installer reports to its user (a bare close would end its install
      // without a word).
      if (pConn)
        pConn->Start(bFull ? "connection limit " + std::to_string(shared.nMaxConnections.load()) + " reached"
                           : std::string());
      Accept(acc);
    });
  }

  void BeginStop() {
    asio::post(ctl, [this] {
      if (bStopRequested || bFinished) return;
      bStopRequested = true;
      // The acceptors live on ctl too, so closing them cannot race an accept.
      for (auto& a : acceptors) {
        std::error_code ign;
        a->close(ign);
      }
      std::vector<std::shared_ptr<CConnection>> live;
      {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.bStopping = true;
        shared.onLastConnectionGone = [this] { Finish(); };
        for (auto& [p, w] : shared.connections)
          if (auto c = w.lock()) live.push_back(c);
      }
      if (live.empty()) return Finish();
      LogLine("stopping: " + std::to_string(live.size()) + " connection(s) may finish within " +
              std::to_string(shared.nGraceSec.load()) + "s");
      for (auto& c : live) c->BeginStop();
      grace.expires_after(std::chrono::seconds(shared.nGraceSec.load()));
      grace.async_wait([this](const std::error_code& ec) {
        if (!ec) ForceAll("grace period over");
      });
    });
  }

  void ForceAll(const char* pszReason) {
    std::vector<std::shared_ptr<CConnection>> live;
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      for (auto& [p, w] : shared.connections)
        if (auto c = w.lock()) live.push_back(c);
    }
    for (auto& c : live) c->ForceClose(pszReason);
  }

  // Everything is closed: drop the last pending waits so that run() returns.
  void Finish() {
    asio::post(ctl, [this] {
      bFinished = true;
      grace.cancel();
      if (admin) admin->Close();
      std::error_code ign;
      signals.cancel(ign);
    });
  }

  void Reload() {
    if (bStopRequested) return;
    if (!loader) return LogLine(ELogLevel::kWarning, "reload: nothing to reload yet");
    if (bReloading) return LogLine("reload: one is already running");
    bReloading = true;
    if (reloadThread.joinable()) reloadThread.join();
    LogLine("reload: loading the release");
    reloadThread = std::thread([this] {
      ReloadOptions();
      std::string strError;
      std::shared_ptr<const CRelease> pNew;
      try {
        pNew = loader(strError);
      } catch (const std::exception& e) {
        strError = e.what();
      }
      asio::post(ctl, [this, pNew, strError] {
        bReloading = false;
        if (!pNew) {
          ++shared.metrics.nReloadFailures;
          return LogLine(ELogLevel::kError, "reload failed: " + strError + "; still serving the previous release");
        }
        SwitchRelease(pNew);
        ++shared.metrics.nReloads;
        LogLine("reload: now serving " + std::to_string(pNew->FileCount()) + " file(s), " +
                std::to_string(pNew->EncodedBytes()) + " bytes encoded; open connections finish with their release");
      });
    });
  }

  // On the reload thread: the options of the --config file that can change
  // while serving. A file that does not parse changes none of them.
  void ReloadOptions() {
    if (!optionsLoader) return;
    LiveOptions live;
    std::string strError;
    if (!optionsLoader(live, strError))
      return LogLine(ELogLevel::kError,
                     "reload: the options were not re-read: " + strError + "; the running ones stay");
    shared.SetLive(live);
    LogLine("reload: options re-read: max-connections " + std::to_string(live.nMaxConnections) + ", idle-timeout " +
            std::to_string(live.nIdleTimeoutSec) + "s, keepalive " + std::to_string(live.nKeepAliveSec) +
            "s, handshake-timeout " + std::to_string(live.nHandshakeTimeoutSec) + "s, grace " +
            std::to_string(live.nGraceSec) + "s");
  }

  // The release for new connections, and what /metrics and /healthz say of it.
  void SwitchRelease(std::shared_ptr<const CRelease> pNew) {
    // An unsigned or unreadable list reads as unsigned: serial and expiry 0.
    SignedListInfo info;
    std::string strIgnored;
    if (pNew && !InspectRelease(*pNew, info, strIgnored)) info = SignedListInfo{};
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.pRelease = std::move(pNew);
      shared.metrics.bServing = shared.pRelease != nullptr;
    }
    shared.metrics.nReleaseSerial = info.nSerial;
    shared.metrics.nReleaseExpiry = info.nExpiry;
  }

  AdminResponse Admin(const std::string& strPath) {
    const int64_t nNow = static_cast<int64_t>(std::time(nullptr));
    if (strPath == "/healthz") {
      if (shared.metrics.Healthy(nNow) || (shared.metrics.bServing && shared.opts.bServeExpired))
        return {200, "text/plain; charset=utf-8", "ok\n"};
      ++shared.metrics.nAdminUnavailable;
      const char* pszWhy =
          shared.metrics.bServing ? "the release's signature has expired\n" : "no release loaded yet\n";
      return {503, "text/plain; charset=utf-8", pszWhy};
    }
    if (strPath == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", shared.metrics.Render(nNow)};
    return {404, "text/plain; charset=utf-8", "not found: /healthz and /metrics are served here\n"};
  }

  void WaitSignal() {
    signals.async_wait([this](const std::error_code& ec, int nSignal) {
      if (ec || bFinished) return;
      WaitSignal();
      if (nSignal == SIGHUP)
        Reload();
      else if (bStopRequested)
        ForceAll("stopped by a second signal");
      else
        BeginStop();
    });
  }
};

CServer::CServer(std::shared_ptr<const CRelease> pRelease, ServerOptions opts) : m_p(std::make_unique<Impl>()) {
  m_p->shared.pRelease = std::move(pRelease);
  m_p->shared.opts = std::move(opts);
  m_p->shared.SetLive(LiveOptionsOf(m_p->shared.opts));
  m_p->SwitchRelease(m_p->shared.pRelease);
}

LiveOptions LiveOptionsOf(const ServerOptions& opts) {
  LiveOptions live;
  live.nMaxConnections = opts.nMaxConnections;
  live.nIdleTimeoutSec = opts.nIdleTimeoutSec;
  live.nKeepAliveSec = opts.nKeepAliveSec;
  live.nHandshakeTimeoutSec = opts.nHandshakeTimeoutSec;
  live.nGraceSec = opts.nGraceSec;
  return live;
}

CServer::~CServer() = default;

bool CServer::Bind(std::string& strError) {
  // Taken before the first "listening on" line: a supervisor that stops us
  // as soon as it reads it must get the graceful stop, not the default death.
  // A signal that comes before Run is kept by the set until Run waits for it.
  if (m_p->shared.opts.bHandleSignals && !m_p->bSignalsAdded) {
    m_p->signals.add(SIGINT);
    m_p->signals.add(SIGTERM);
    // A reload asked for while the release is first encoded waits too.
    m_p->signals.add(SIGHUP);
    m_p->bSignalsAdded = true;
  }
  for (const std::string& strListen : m_p->shared.opts.listen) {
    std::string strHost;
    uint16_t nPort = 0;
    if (!ParseHostPort(strListen, strHost, nPort)) {
      strError = "--listen " + strListen + ": expected ADDR:PORT (for example 127.0.0.1:5210)";
      return false;
    }
    std::error_code ec;
    const asio::ip::address addr = asio::ip::make_address(strHost, ec);
    if (ec) {
      strError = "--listen " + strListen + ": " + strHost + " is not an IP address";
      return false;
    }
    auto acc = std::make_unique<tcp::acceptor>(m_p->ctl);
    const tcp::endpoint ep(addr, nPort);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      strError = "cannot listen on " + strListen + ": " + ec.message();
      return false;
    }
    const tcp::endpoint bound = acc->local_endpoint(ec);
    std::printf("listening on %s\n", EndpointText(bound).c_str());
    m_p->acceptors.push_back(std::move(acc));
  }
  if (!m_p->shared.opts.strAdminListen.empty() && !m_p->admin) {
    m_p->admin =
        std::make_unique<CAdminHttp>(m_p->io, [this](const std::string& strPath) { return m_p->Admin(strPath); });
    if (!m_p->admin->Bind(m_p->shared.opts.strAdminListen, strError)) {
      m_p->admin.reset();
      return false;
    }
    LogLine("admin (/healthz, /metrics) listening on " + m_p->admin->Address());
  }
  std::fflush(stdout);
  return true;
}

void CServer::SetRelease(std::shared_ptr<const CRelease> pRelease) { m_p->SwitchRelease(std::move(pRelease)); }

void CServer::SetReloader(ReleaseLoader loader) { m_p->loader = std::move(loader); }

void CServer::SetOptionsReloader(OptionsLoader loader) { m_p->optionsLoader = std::move(loader); }

CServerMetrics& CServer::Metrics() { return m_p->shared.metrics; }

int CServer::Run() {
  // A peer that vanished must not kill the server while a file is sent to it.
  std::signal(SIGPIPE, SIG_IGN);
  asio::post(m_p->ctl, [this] {
    for (auto& a : m_p->acceptors) m_p->Accept(*a);
  });
  if (m_p->shared.opts.bHandleSignals) {
    if (!m_p->bSignalsAdded) {
      m_p->signals.add(SIGINT);
      m_p->signals.add(SIGTERM);
      m_p->bSignalsAdded = true;
    }
    std::error_code ign;
    m_p->signals.add(SIGHUP, ign);  // already there when Bind took it
    asio::post(m_p->ctl, [this] { m_p->WaitSignal(); });
  }
  unsigned nThreads = m_p->shared.opts.nThreads;
  if (nThreads == 0) nThreads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < nThreads; ++i) pool.emplace_back([this] { m_p->io.run(); });
  m_p->io.run();
  for (auto& t : pool) t.join();
  if (m_p->reloadThread.joinable()) m_p->reloadThread.join();
  return 0;
}

void CServer::Stop() { m_p->BeginStop(); }

}  // namespace veltroy::server
