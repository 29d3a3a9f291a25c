// What veltroy-server counts for its /metrics page (Prometheus text format):
// every counter is an atomic that the connections bump, so counting costs no
// lock; the page is rendered on demand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltroy::server {

// Why an install ended without completing, as a metrics label.
enum class EInstallEnd {
  kCompleted,
  kPeerClosed,  // the installer left with files still to come
  kTimeout,     // idle, stalled write or no opening frame in time
  kProtocol,    // a protocol violation
  kNetwork,     // a read or write failed (reset, broken pipe)
  kStopping,    // the server stopped
  kCount
};
const char* InstallEndLabel(EInstallEnd e);
// Classifies a connection's end reason text (as logged) into a label.
EInstallEnd ClassifyEnd(std::string_view strReason, bool bPeerWaiting);

class CServerMetrics {
 public:
  std::atomic<uint64_t> nConnectionsAccepted{0};
  std::atomic<int64_t> nConnectionsOpen{0};
  std::atomic<uint64_t> nConnectionsRefused{0};  // full, flooded, bad opening frame
  std::atomic<uint64_t> nProxyHeaders{0};        // connections that named their client by a PROXY header
  std::atomic<uint64_t> nProxyRefused{0};        // without a valid PROXY header, under --proxy-protocol
  std::atomic<uint64_t> nInstallsStarted{0};     // a file list was served
  std::array<std::atomic<uint64_t>, static_cast<size_t>(EInstallEnd::kCount)> installEnds{};
  std::atomic<uint64_t> nFilesServed{0};
  std::atomic<uint64_t> nBytesSent{0};
  std::atomic<uint64_t> nReloads{0};
  std::atomic<uint64_t> nReloadFailures{0};
  std::atomic<uint64_t> nAdminUnavailable{0};  // /healthz answered 503

  // The release being served; set on start and every reload.
  std::atomic<bool> bServing{false};
  std::atomic<uint64_t> nReleaseSerial{0};
  std::atomic<uint64_t> nReleaseExpiry{0};  // Unix seconds; 0: unsigned, never expires

  void CountEnd(EInstallEnd e) { installEnds[static_cast<size_t>(e)].fetch_add(1, std::memory_order_relaxed); }

  // Seconds until the release expires (negative once expired); 0 for a
  // release that does not expire.
  int64_t SecondsToExpiry(int64_t nNow) const;
  // A release is set and, when signed, not expired.
  bool Healthy(int64_t nNow) const;
  // The whole /metrics page at time nNow (Unix seconds).
  std::string Render(int64_t nNow) const;
};

}  // namespace veltroy::server
