/*
 * Turns the server's counters into a page in the Prometheus text format and derives two judgements
 * from them: how an install ended and whether the server is healthy. ClassifyEnd maps the reason
 * text of a closed connection to an EInstallEnd, and InstallEndLabel gives that value its label on
 * the page. Render reads the atomic counters one by one without a lock, so figures on one page may
 * be a few events apart. SecondsToExpiry serves both Render and Healthy.
 */
#include "metrics.h"

#include <sstream>

namespace veltroy::server {

// The labels become part of the exported series, so a changed word breaks the queries and alerts
// that use it. There is no default case, which lets the compiler warn when a new enumerator lacks
// a label. kCount, or a value outside the enumeration, gives "other".
const char* InstallEndLabel(EInstallEnd e) {
  switch (e) {
    case EInstallEnd::kCompleted:
      return "completed";
    case EInstallEnd::kPeerClosed:
      return "peer_closed";
    case EInstallEnd::kTimeout:
      return "timeout";
    case EInstallEnd::kProtocol:
      return "protocol";
    case EInstallEnd::kNetwork:
      return "network";
    case EInstallEnd::kStopping:
      return "stopping";
    case EInstallEnd::kCount:
      break;
  }
  return "other";
}

// Searches the reason for fixed, case-sensitive phrases, so rewording a message where it is
// produced can move it to another class without any error. The first match wins: a text with both
// "time-out" and "failed" is a timeout, and one with both "failed" and "peer closed" is a network
// end. An empty or unknown reason also counts as network.
EInstallEnd ClassifyEnd(std::string_view strReason, bool bPeerWaiting) {
  auto has = [&](std::string_view s) { return strReason.find(s) != std::string_view::npos; };
  if (has("protocol violation")) return EInstallEnd::kProtocol;
  if (has("time-out") || has("stalled") || has("in time")) return EInstallEnd::kTimeout;
  if (has("stopping") || has("grace") || has("second signal")) return EInstallEnd::kStopping;
  if (has("failed")) return EInstallEnd::kNetwork;
  // The installer closes the connection itself once it has every file.
  if (has("peer closed")) return bPeerWaiting ? EInstallEnd::kPeerClosed : EInstallEnd::kCompleted;
  return EInstallEnd::kNetwork;
}

// The expiry is loaded once, so the test and the subtraction use the same value even if it changes
// meanwhile. With an expiry of 1000 and nNow at 1300 the result is -300.
int64_t CServerMetrics::SecondsToExpiry(int64_t nNow) const {
  const uint64_t nExpiry = nReleaseExpiry.load();
  return nExpiry ? static_cast<int64_t>(nExpiry) - nNow : 0;
}

bool CServerMetrics::Healthy(int64_t nNow) const {
  if (!bServing.load()) return false;
  // The stored expiry is tested for 0 first because SecondsToExpiry also returns 0 in the very
  // second of expiry. That second counts as expired here, as it does in ExpiredParts.
  return nReleaseExpiry.load() == 0 || SecondsToExpiry(nNow) > 0;
}

namespace {

// Opens a metric family; the caller writes the samples after it under the same name. pszHelp goes
// out unescaped, so it must contain no line break or backslash.
void Metric(std::ostringstream& os, const char* pszName, const char* pszType, const char* pszHelp) {
  os << "# HELP " << pszName << ' ' << pszHelp << "\n# TYPE " << pszName << ' ' << pszType << '\n';
}

}  // namespace

// The names and types are what monitoring systems query, so treat them as an interface. nNow is
// passed in and must be in Unix seconds, like the stored expiry.
std::string CServerMetrics::Render(int64_t nNow) const {
  std::ostringstream os;
  Metric(os, "veltroy_server_connections_accepted_total", "counter", "Connections accepted from installers.");
  os << "veltroy_server_connections_accepted_total " << nConnectionsAccepted.load() << '\n';
  Metric(os, "veltroy_server_connections_open", "gauge", "Connections open now.");
  os << "veltroy_server_connections_open " << nConnectionsOpen.load() << '\n';
  Metric(os, "veltroy_server_connections_refused_total", "counter",
         "Connections refused: server full, or a first frame that is not an opening frame.");
  os << "veltroy_server_connections_refused_total " << nConnectionsRefused.load() << '\n';
  Metric(os, "veltroy_server_proxy_headers_total", "counter",
         "Connections whose client a load balancer named by a PROXY protocol header.");
  os << "veltroy_server_proxy_headers_total " << nProxyHeaders.load() << '\n';
  Metric(os, "veltroy_server_proxy_refused_total", "counter",
         "Connections closed under --proxy-protocol for a missing or malformed PROXY header.");
  os << "veltroy_server_proxy_refused_total " << nProxyRefused.load() << '\n';
  Metric(os, "veltroy_server_installs_started_total", "counter", "Installs that received the file list.");
  os << "veltroy_server_installs_started_total " << nInstallsStarted.load() << '\n';
  Metric(os, "veltroy_server_installs_completed_total", "counter",
         "Installs whose installer left after its last file had been sent.");
  // Index 0 must stay the slot of EInstallEnd::kCompleted, because the array is indexed by the
  // enumerator's value.
  os << "veltroy_server_installs_completed_total " << installEnds[0].load() << '\n';
  Metric(os, "veltroy_server_installs_failed_total", "counter", "Installs that ended otherwise, by reason.");
  // Starts at 1 to leave completed installs out of the failures. Each reason is written even at 0,
  // so its series exists before the first failure.
  for (size_t i = 1; i < installEnds.size(); ++i)
    os << "veltroy_server_installs_failed_total{reason=\"" << InstallEndLabel(static_cast<EInstallEnd>(i)) << "\"} "
       << installEnds[i].load() << '\n';
  Metric(os, "veltroy_server_files_served_total", "counter", "File replies sent whole.");
  os << "veltroy_server_files_served_total " << nFilesServed.load() << '\n';
  Metric(os, "veltroy_server_sent_bytes_total", "counter", "Bytes written to installers.");
  os << "veltroy_server_sent_bytes_total " << nBytesSent.load() << '\n';
  Metric(os, "veltroy_server_release_serving", "gauge", "1 while a release is served.");
  os << "veltroy_server_release_serving " << (bServing.load() ? 1 : 0) << '\n';
  Metric(os, "veltroy_server_release_serial", "gauge", "Serial of the signed release served (0: unsigned).");
  os << "veltroy_server_release_serial " << nReleaseSerial.load() << '\n';
  Metric(os, "veltroy_server_release_expiry_seconds", "gauge",
         "Seconds until the served release's signature expires (negative: expired; 0: unsigned).");
  os << "veltroy_server_release_expiry_seconds " << SecondsToExpiry(nNow) << '\n';
  Metric(os, "veltroy_server_reloads_total", "counter", "Reloads (SIGHUP) that switched to a new release.");
  os << "veltroy_server_reloads_total " << nReloads.load() << '\n';
  Metric(os, "veltroy_server_reload_failures_total", "counter", "Reloads that kept the previous release.");
  os << "veltroy_server_reload_failures_total " << nReloadFailures.load() << '\n';
  Metric(os, "veltroy_server_healthz_unavailable_total", "counter", "/healthz answers 503.");
  os << "veltroy_server_healthz_unavailable_total " << nAdminUnavailable.load() << '\n';
  return os.str();
}

}  // namespace veltroy::server
