// The funnel's queries, shared by the SQLite and PostgreSQL stores: SQL text
// with ?N placeholders (a store rewrites them for its database) and the
// folding of the result rows into a FunnelView.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stats_store.h"

namespace veltroy::stats {

using SqlRow = std::vector<std::string>;  // every column as text (bytes for the file name)
// Runs one SELECT with integer parameters ?1, ?2, ... and returns its rows.
using SqlSelect = std::function<StoreResult(const std::string& strSql, const std::vector<int64_t>& params,
                                            std::vector<SqlRow>& rows, std::string& strError)>;

// Runs the funnel's queries through select (inside one read snapshot the
// caller opened) and fills view.
StoreResult QueryFunnelView(const SqlSelect& select, const FunnelFilter& filter, FunnelView& view,
                            std::string& strError);

}  // namespace veltroy::stats
