// The dispatcher's parsers of outside input: a query of /dispatcher/ or of
// /stats (first byte picks), then the pages built from whatever was accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "stats/stats_filter.h"
#include "stats/stats_pages.h"
#include "stats/stats_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  const std::string strQuery(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
  veltroy::stats::QueryParams params;
  veltroy::stats::ParseQueryString(strQuery, params);
  std::string strReason;
  if (pData[0] & 1) {
    veltroy::stats::FunnelFilter filter;
    if (veltroy::stats::ParseFunnelFilter(params, filter, strReason)) {
      veltroy::stats::FunnelView view;
      (void)veltroy::stats::RenderStatsPage(view, filter, {});
    }
  } else {
    veltroy::stats::InstallReport report;
    if (veltroy::stats::ParseReport(params, report, strReason)) {
      (void)veltroy::stats::RenderReportPage(report);
      (void)veltroy::stats::IsTestBuildName(report.strExeName);
    }
  }
  (void)veltroy::stats::JsonString(strQuery);
  (void)veltroy::stats::RenderErrorPage(strQuery, strReason);
  return 0;
}
