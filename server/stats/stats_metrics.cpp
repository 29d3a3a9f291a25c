#include "stats_metrics.h"

#include <sstream>

namespace veltroy::stats {

void CStatsMetrics::ObserveStore(double dSeconds) {
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (dSeconds <= kBuckets[i]) m_buckets[i].fetch_add(1, std::memory_order_relaxed);
  m_nCount.fetch_add(1, std::memory_order_relaxed);
  m_nSumMicros.fetch_add(static_cast<uint64_t>(dSeconds * 1e6), std::memory_order_relaxed);
}

namespace {

void Metric(std::ostringstream& os, const char* pszName, const char* pszType, const char* pszHelp) {
  os << "# HELP " << pszName << ' ' << pszHelp << "\n# TYPE " << pszName << ' ' << pszType << '\n';
}

}  // namespace

std::string CStatsMetrics::Render() const {
  std::ostringstream os;
  Metric(os, "veltroy_stats_reports_stored_total", "counter", "Step reports stored.");
  os << "veltroy_stats_reports_stored_total " << nReportsStored.load() << '\n';
  Metric(os, "veltroy_stats_reports_refused_total", "counter",
         "Requests to /dispatcher/ that were not a report (400).");
  os << "veltroy_stats_reports_refused_total " << nReportsRefused.load() << '\n';
  Metric(os, "veltroy_stats_unavailable_total", "counter",
         "Answers 503: database away, queue full, or too many funnel pages at once.");
  os << "veltroy_stats_unavailable_total " << nUnavailable.load() << '\n';
  Metric(os, "veltroy_stats_store_failures_total", "counter", "Reports the database refused (500).");
  os << "veltroy_stats_store_failures_total " << nStoreFailures.load() << '\n';
  Metric(os, "veltroy_stats_pages_served_total", "counter", "Funnel pages served (/stats and /stats.json).");
  os << "veltroy_stats_pages_served_total " << nPagesServed.load() << '\n';
  Metric(os, "veltroy_stats_reloads_total", "counter", "Reloads (SIGHUP).");
  os << "veltroy_stats_reloads_total " << nReloads.load() << '\n';
  Metric(os, "veltroy_stats_reports_pruned_total", "counter", "Reports removed as older than --retain-days.");
  os << "veltroy_stats_reports_pruned_total " << nPruned.load() << '\n';
  Metric(os, "veltroy_stats_db_ping_seconds", "gauge", "Round trip of the last /healthz query to the database.");
  const int64_t nPing = nPingMicros.load();
  os << "veltroy_stats_db_ping_seconds " << (nPing < 0 ? 0.0 : static_cast<double>(nPing) / 1e6) << '\n';
  Metric(os, "veltroy_stats_store_seconds", "histogram",
         "Time from a report's arrival to its answer, the database's transaction included.");
  for (size_t i = 0; i < kBuckets.size(); ++i)
    os << "veltroy_stats_store_seconds_bucket{le=\"" << kBuckets[i] << "\"} " << m_buckets[i].load() << '\n';
  const uint64_t nCount = m_nCount.load();
  os << "veltroy_stats_store_seconds_bucket{le=\"+Inf\"} " << nCount << '\n';
  os << "veltroy_stats_store_seconds_sum " << static_cast<double>(m_nSumMicros.load()) / 1e6 << '\n';
  os << "veltroy_stats_store_seconds_count " << nCount << '\n';
  return os.str();
}

}  // namespace veltroy::stats
