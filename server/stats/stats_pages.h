// The dispatcher's pages: the installer's panel page, the funnel page and its JSON twin.
#pragma once

#include <string>
#include <vector>

#include "stats_products.h"
#include "stats_report.h"
#include "stats_store.h"

namespace veltroy::stats {

// Text made valid UTF-8: every malformed sequence becomes U+FFFD.
std::string ToValidUtf8(const std::string& strText);
// Valid UTF-8 with & < > " ' escaped and control characters other than tab and line breaks replaced.
std::string HtmlEscape(const std::string& strText);
// A JSON string literal with quotes; < > & are escaped too so the text is inert in any page.
std::string JsonString(const std::string& strText);

std::string RenderReportPage(const InstallReport& report);
// The funnel page: a filter form, the installs per hour as an SVG chart, one
// section per funnel (production and test builds apart).
std::string RenderStatsPage(const FunnelView& view, const FunnelFilter& filter, const ProductNames& products);
std::string RenderStatsJson(const FunnelView& view, const ProductNames& products);
// Installs per hour as an inline SVG bar chart (no scripts, nothing
// loaded) over the filter's range (where open, the data's), per day when
// that is longer than two weeks, with both axes labelled.
std::string RenderHourlyChart(const std::vector<std::pair<int64_t, uint64_t>>& installsPerHour,
                              const FunnelFilter& filter);

// The filter form's fields as shown: a parsed filter's, or what was typed.
struct FilterTexts {
  std::string strFrom, strTo, strGroup, strProduct, strChannel;
};
FilterTexts FilterTextsOf(const FunnelFilter& filter);
// The form; strError (escaped), when given, above its fields.
std::string RenderFilterForm(const FilterTexts& texts, const std::string& strError);
// A filter that does not parse: the form again, with what was typed and why.
std::string RenderFilterErrorPage(const FilterTexts& typed, const std::string& strReason);
// A short page for 4xx/5xx answers; strTitle and strReason are escaped.
std::string RenderErrorPage(const std::string& strTitle, const std::string& strReason);

}  // namespace veltroy::stats
