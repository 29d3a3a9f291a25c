// The funnel's filters from the query of /stats and /stats.json:
// from, to (UTC: 2026-12-18, 2026-12-18T10, 2026-12-18T10:30 or
// 2026-12-18T10:30:00Z; "to" is exclusive), gid, pid, channelid.
#pragma once

#include <string>

#include "stats_report.h"
#include "stats_store.h"

namespace veltroy::stats {

// False with a reason naming the field when a value is malformed or repeated.
bool ParseFunnelFilter(const QueryParams& params, FunnelFilter& filter, std::string& strReason);
// The filter back as a query ("gid=13&from=2026-12-18T00:00:00Z"), empty when nothing filters.
std::string FilterQuery(const FunnelFilter& filter);
// Milliseconds since the epoch as 2026-12-18T10:00:00Z.
std::string UtcText(int64_t nMs);

}  // namespace veltroy::stats
