#include "stats_pages.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

#include "stats_filter.h"

namespace veltroy::stats {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is malformed
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // The range of the second byte, narrowed after four lead bytes: E0 9F BF would be an overlong
  // U+07FF, ED A0 80 the surrogate U+D800, F0 8F BF BF an overlong U+FFFF, and F4 90 80 80 would
  // be U+110000.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes 80 to BF cannot start a sequence, C0 and C1 could only start overlong
    // ones, and F5 and above lie past U+10FFFF.
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Indexed by step number, so the order is fixed. Step 2 is the one counted as a finished install,
// in the rates below and in the hourly query.
const char* kStepNames[kLastStep + 1] = {
    "dialog opened", "install pressed", "installed and started", "minimised", "exit confirmed", "sent to the tray",
};

// Per step: heading and line of the installer's panel page.
const char* kPanelTexts[kFailedStep + 1][2] = {
    {"欢迎安装", "请选择安装目录和网络，然后点击“安装”。"},
    {"正在安装", "正在下载并安装文件，请稍候……"},
    {"安装完成", "程序已经启动，感谢您的安装。"},
    {"窗口已最小化", "安装程序仍在运行。"},
    {"已退出安装", "感谢您的关注，欢迎随时再来安装。"},
    {"正在后台安装", "安装程序已转到通知区域，完成后会自动启动程序。"},
    {"安装未完成", "安装没有完成，请检查网络后重新运行安装程序。"},
};

// Formats a share with one decimal, 3 of 8 as 37.5, for both text and CSS widths. A whole of 0
// gives 0 instead of a division by zero.
std::string Percent(uint64_t nPart, uint64_t nWhole) {
  if (nWhole == 0) return "0";
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.1f", 100.0 * static_cast<double>(nPart) / static_cast<double>(nWhole));
  return sz;
}

std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char sz[32];
  std::strftime(sz, sizeof sz, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return sz;
}

constexpr const char* kStatsStyle =
    "body{margin:0;font:14px/1.45 system-ui,sans-serif;background:#f5f6f8;color:#1d2430}"
    "main{max-width:960px;margin:0 auto;padding:20px}h1{font-size:22px;margin:0 0 4px}"
    ".sub{color:#5b6575;margin:0 0 20px}section{background:#fff;border:1px solid #dde1e7;border-radius:8px;"
    "padding:14px 18px;margin:0 0 16px}h2{font-size:16px;margin:0 0 10px}table{border-collapse:collapse;width:100%}"
    "td{padding:3px 6px;vertical-align:middle}td.step{width:210px;white-space:nowrap}"
    "td.n{width:80px;text-align:right;font-variant-numeric:tabular-nums}"
    ".track{background:#edf0f4;border-radius:3px;height:16px}.bar{background:#3d7be0;height:16px;border-radius:3px}"
    ".bar.s2{background:#2e9d5b}.bar.s3,.bar.s5{background:#9aa6b8}.bar.s4{background:#d9822b}"
    ".rate{margin:10px 0 0;color:#3a4352}.names{margin:6px 0 0;color:#5b6575;word-break:break-all}"
    ".fail{margin:6px 0 0;color:#b3402a}.test{color:#a05a00}section.testbuild{border-style:dashed}"
    ".filter{margin:0 0 16px}.filter input{width:150px;margin-right:6px}.chart{width:100%;height:auto}"
    ".error{color:#b3402a;font-weight:600;margin:0 0 8px}";

}  // namespace

std::string ToValidUtf8(const std::string& strText) {
  std::string out;
  out.reserve(strText.size());
  for (size_t i = 0; i < strText.size();) {
    size_t n = Utf8SequenceLength(strText, i);
    // Skips a single bad byte and tries again at the next, so valid text after it survives. A
    // three-byte character cut after two bytes at the end of the text becomes two replacement
    // characters.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(strText, i, n);
      i += n;
    }
  }
  return out;
}

// Escapes both kinds of quote, so the result fits text and quoted attributes alike. Escape a text
// once only: a second pass would escape the ampersands of the entities.
std::string HtmlEscape(const std::string& strText) {
  std::string out;
  for (char ch : ToValidUtf8(strText)) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // The cast matters: with a signed char, the bytes of multi-byte characters are negative
        // and would be replaced as control characters.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
          out += kReplacement;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string JsonString(const std::string& strText) {
  std::string out = "\"";
  for (char ch : ToValidUtf8(strText)) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || ch == '<' || ch == '>' || ch == '&') {
      char sz[8];
      std::snprintf(sz, sizeof sz, "\\u%04x", c);
      out += sz;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string RenderReportPage(const InstallReport& report) {
  // A step above kFailedStep gets the failure text, so the lookup stays inside the table.
  const char* const* texts = kPanelTexts[std::min(report.nStep, kFailedStep)];
  std::string html = "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>";
  html += texts[0];
  html +=
      "</title><style>body{margin:0;font:14px/1.5 system-ui,sans-serif;background:#f3f6fb;color:#1d2430}"
      "main{padding:12px 18px}h1{font-size:18px;margin:0 0 4px}p{margin:0 0 2px}.meta{color:#6a7484;font-size:12px}"
      "</style></head><body><main><h1>";
  html += texts[0];
  html += "</h1><p>";
  html += texts[1];
  html += "</p><p class=\"meta\">产品 " + std::to_string(report.nProductId) + " · 组 " +
          std::to_string(report.nGroupId) + " · " + HtmlEscape(report.strExeName) + "</p></main></body></html>\n";
  return html;
}

namespace {

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kChartHours = 14 * 24;  // longer ranges are drawn per day

// Returns HTML, not plain text: the product name is already escaped and the test mark is a tag, so
// the caller must insert it unchanged. A product without a name shows its number only.
std::string FunnelTitle(const Funnel& f, const ProductNames& products) {
  std::string t = "Group " + std::to_string(f.nGroupId) + " · Product " + std::to_string(f.nProductId);
  auto it = products.find(f.nProductId);
  if (it != products.end()) t += " (" + HtmlEscape(it->second) + ")";
  t += " · Channel " + std::to_string(f.nChannelId);
  if (f.bTestBuild) t += " · <span class=\"test\">test builds</span>";
  return t;
}

std::string Fixed(double d) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.2f", d);
  return sz;
}

// A time of the filter as a date input takes it: the day alone at
// midnight, else day and minute (a datetime-local input).
std::string InputTime(const std::optional<int64_t>& ms, bool& bWithTime) {
  bWithTime = false;
  if (!ms) return "";
  const std::string s = UtcText(*ms);  // 2026-12-18T10:30:00Z
  if (*ms % 86400000 == 0) return s.substr(0, 10);
  bWithTime = true;
  return s.substr(0, 16);
}

}  // namespace

FilterTexts FilterTextsOf(const FunnelFilter& f) {
  FilterTexts t;
  bool b = false;
  t.strFrom = InputTime(f.fromMs, b);
  t.strTo = InputTime(f.toMs, b);
  auto num = [](const std::optional<uint32_t>& n) { return n ? std::to_string(*n) : std::string(); };
  t.strGroup = num(f.nGroupId);
  t.strProduct = num(f.nProductId);
  t.strChannel = num(f.nChannelId);
  return t;
}

std::string RenderFilterForm(const FilterTexts& t, const std::string& strError) {
  // Dates as date inputs (a time of day, when the filter has one, as
  // date and time); a value that is not a date stays a text the user can mend.
  auto date = [](const char* pszName, const char* pszLabel, const std::string& strValue) {
    // A date input would show a value it cannot take as empty: such a value stays text.
    FunnelFilter parsed;
    std::string strWhy;
    const bool bValid = strValue.empty() || ParseFunnelFilter(QueryParams{{"from", strValue}}, parsed, strWhy);
    const bool bDay = strValue.size() == 10, bMinute = strValue.size() == 16 && strValue[10] == 'T';
    const char* pszType = !bValid ? "text" : strValue.empty() || bDay ? "date" : bMinute ? "datetime-local" : "text";
    return std::string("<label>") + pszLabel + " <input type=\"" + pszType + "\" name=\"" + pszName + "\" value=\"" +
           HtmlEscape(strValue) + "\"></label> ";
  };
  auto num = [](const char* pszName, const char* pszLabel, const std::string& strValue) {
    return std::string("<label>") + pszLabel + " <input name=\"" + pszName + "\" value=\"" + HtmlEscape(strValue) +
           "\" inputmode=\"numeric\" placeholder=\"any\"></label> ";
  };
  std::string html = "<form class=\"filter\" method=\"get\" action=\"/stats\">";
  if (!strError.empty()) html += "<p class=\"error\" role=\"alert\">" + HtmlEscape(strError) + "</p>";
  html += date("from", "From (UTC)", t.strFrom) + date("to", "before (UTC)", t.strTo) +
          num("gid", "Group", t.strGroup) + num("pid", "Product", t.strProduct) +
          num("channelid", "Channel", t.strChannel) +
          "<button type=\"submit\">Show</button> <a href=\"/stats\">all</a></form>\n";
  return html;
}

std::string RenderHourlyChart(const std::vector<std::pair<int64_t, uint64_t>>& hours, const FunnelFilter& filter) {
  // The range drawn is the filter's; where it is open, the data's.
  std::optional<int64_t> first, last;  // hours, inclusive
  if (filter.fromMs) first = *filter.fromMs / kHourMs;
  if (filter.toMs) last = (*filter.toMs - 1) / kHourMs;
  if (!hours.empty()) {
    if (!first) first = hours.front().first;
    if (!last) last = hours.back().first;
  }
  if (!first || !last || *last < *first) return "<p class=\"sub\">No finished installs in this range.</p>\n";
  if (!filter.fromMs) first = std::min(*first, *last - 23);  // at least a day wide
  // Per day beyond two weeks, so that every bar stays visible.
  const bool bDays = *last - *first + 1 > kChartHours;
  const int64_t nBin = bDays ? 24 : 1;
  const int64_t nFirst = *first / nBin, nLast = *last / nBin, nSpan = nLast - nFirst + 1;
  std::map<int64_t, uint64_t> bins;
  for (const auto& [h, n] : hours)
    if (h >= *first && h <= *last) bins[h / nBin] += n;
  uint64_t nMax = 1;
  for (const auto& [b, n] : bins) nMax = std::max(nMax, n);

  constexpr int kWidth = 900, kHeight = 190, kTop = 10, kBottom = 44, kLeft = 56;
  const int nPlot = kHeight - kTop - kBottom;
  const double dBar = static_cast<double>(kWidth - kLeft) / static_cast<double>(nSpan);
  const char* pszUnit = bDays ? "day" : "hour";
  std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\" aria-label=\"Installs per " + pszUnit + "\">";
  const std::string strBase = std::to_string(kTop + nPlot);
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + strBase + "\" x2=\"" + std::to_string(kWidth) +
         "\" y2=\"" + strBase + "\" stroke=\"#9aa6b8\"/>";
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(kTop) + "\" x2=\"" +
         std::to_string(kLeft) + "\" y2=\"" + strBase + "\" stroke=\"#9aa6b8\"/>";
  // The y axis: 0, half and the largest bar, and its title.
  for (uint64_t v : {uint64_t{0}, nMax / 2, nMax}) {
    if (v == nMax / 2 && (v == 0 || v == nMax)) continue;
    const double y = kTop + nPlot - static_cast<double>(nPlot) * static_cast<double>(v) / static_cast<double>(nMax);
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + Fixed(y + 4) +
           "\" text-anchor=\"end\" font-size=\"11\">" + std::to_string(v) + "</text>";
  }
  svg += "<text transform=\"translate(14 " + std::to_string(kTop + nPlot / 2) +
         ") rotate(-90)\" text-anchor=\"middle\" font-size=\"11\">installs per " + pszUnit + "</text>";
  for (const auto& [b, n] : bins) {
    const double dHeight = static_cast<double>(nPlot) * static_cast<double>(n) / static_cast<double>(nMax);
    const std::string strWhen =
        bDays ? UtcText(b * 24 * kHourMs).substr(0, 10) : UtcText(b * kHourMs).substr(0, 13) + ":00";
    svg += "<rect class=\"h\" x=\"" + Fixed(kLeft + static_cast<double>(b - nFirst) * dBar) + "\" y=\"" +
           Fixed(kTop + nPlot - dHeight) + "\" width=\"" + Fixed(std::max(dBar * 0.8, 1.0)) + "\" height=\"" +
           Fixed(dHeight) + "\" fill=\"#2e9d5b\"><title>" + strWhen + " UTC: " + std::to_string(n) + "</title></rect>";
  }
  // The x axis: up to six times along it, and its title.
  const int64_t nTicks = std::min<int64_t>(6, nSpan);
  for (int64_t i = 0; i < nTicks; ++i) {
    const int64_t b = nFirst + (nTicks == 1 ? 0 : i * (nSpan - 1) / (nTicks - 1));
    const double x = kLeft + (static_cast<double>(b - nFirst) + 0.4) * dBar;
    const std::string strWhen =
        bDays ? UtcText(b * 24 * kHourMs).substr(0, 10) : UtcText(b * kHourMs).substr(5, 8) + ":00";
    const char* pszAnchor = i == 0 ? "start" : i == nTicks - 1 ? "end" : "middle";
    svg += "<text x=\"" +
           Fixed(i == 0            ? kLeft
                 : i == nTicks - 1 ? kWidth
                                   : x) +
           "\" y=\"" + std::to_string(kTop + nPlot + 16) + "\" text-anchor=\"" + pszAnchor + "\" font-size=\"11\">" +
           strWhen + "</text>";
  }
  svg += "<text x=\"" + std::to_string((kLeft + kWidth) / 2) + "\" y=\"" + std::to_string(kHeight - 4) +
         "\" text-anchor=\"middle\" font-size=\"11\">" + (bDays ? "day (UTC)" : "hour (UTC)") + "</text>";
  svg += "</svg>\n";
  return svg;
}

std::string RenderFilterErrorPage(const FilterTexts& typed, const std::string& strReason) {
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Install funnel: bad filter</title>"
      "<style>";
  html += kStatsStyle;
  html += "</style></head><body><main><h1>Install funnel</h1>";
  html += RenderFilterForm(typed, "Bad filter: " + strReason + ". Mend it and show again, or show all.");
  html += "</main></body></html>\n";
  return html;
}

std::string RenderStatsPage(const FunnelView& view, const FunnelFilter& filter, const ProductNames& products) {
  const std::vector<Funnel>& funnels = view.funnels;
  uint64_t nTotal = 0;
  for (const Funnel& f : funnels) {
    for (uint64_t n : f.counts) nTotal += n;
  }
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Install funnel</title><style>";
  html += kStatsStyle;
  html += "</style></head><body><main><h1>Install funnel</h1><p class=\"sub\">" + std::to_string(nTotal) +
          (nTotal == 1 ? " report in " : " reports in ") + std::to_string(funnels.size()) +
          (funnels.size() == 1 ? " funnel" : " funnels") + " (group, product, channel) · " + UtcNow() + "</p>\n";
  html += RenderFilterForm(FilterTextsOf(filter), "");
  html += "<section><h2>Installs finished (UTC, production builds)</h2>" +
          RenderHourlyChart(view.installsPerHour, filter) + "</section>\n";
  if (funnels.empty()) html += "<section><p>No reports yet.</p></section>\n";
  for (const Funnel& f : funnels) {
    uint64_t nMax = *std::max_element(f.counts.begin(), f.counts.end());
    html += std::string("<section") + (f.bTestBuild ? " class=\"testbuild\"" : "") + "><h2>" +
            FunnelTitle(f, products) + "</h2><table>\n";
    for (size_t i = 0; i <= kLastStep; ++i) {
      html += "<tr><td class=\"step\">" + std::to_string(i) + " · " + kStepNames[i] + "</td><td class=\"n\">" +
              std::to_string(f.counts[i]) + "</td><td><div class=\"track\"><div class=\"bar s" + std::to_string(i) +
              "\" style=\"width:" + Percent(f.counts[i], nMax) + "%\"></div></div></td></tr>\n";
    }
    html += "</table><p class=\"rate\">Installed and started per dialog opened: " + Percent(f.counts[2], f.counts[0]) +
            "% · per install pressed: " + Percent(f.counts[2], f.counts[1]) + "%</p>";
    if (!f.failures.empty()) {
      uint64_t nFailed = 0;
      for (const auto& fail : f.failures) nFailed += fail.second;
      html += "<p class=\"fail\">Failed installs: " + std::to_string(nFailed) + " (";
      for (size_t i = 0; i < f.failures.size(); ++i) {
        if (i) html += ", ";
        html += "error " + std::to_string(f.failures[i].first) + ": " + std::to_string(f.failures[i].second);
      }
      html += ") · by kind: ";
      for (size_t i = 0; i < f.failureKinds.size(); ++i) {
        if (i) html += ", ";
        const std::string& kind = f.failureKinds[i].first;
        html += (kind.empty() ? std::string("not given") : HtmlEscape(kind)) + ": " +
                std::to_string(f.failureKinds[i].second);
      }
      html += "</p>";
    }
    html += "<p class=\"names\">Installer file names: ";
    for (size_t i = 0; i < f.exeNames.size(); ++i) {
      if (i) html += ", ";
      html += "<code>" + HtmlEscape(f.exeNames[i].first) + "</code> (" + std::to_string(f.exeNames[i].second) + ")";
    }
    if (f.nExeNamesTotal > f.exeNames.size()) {
      html += " and " + std::to_string(f.nExeNamesTotal - f.exeNames.size()) + " more";
    }
    html += "</p></section>\n";
  }
  std::string strQuery = FilterQuery(filter);
  html += "<p class=\"sub\">The same numbers for scripts: <a href=\"/stats.json" +
          (strQuery.empty() ? std::string() : "?" + HtmlEscape(strQuery)) +
          "\">/stats.json</a></p></main></body></html>\n";
  return html;
}

std::string RenderStatsJson(const FunnelView& view, const ProductNames& products) {
  const std::vector<Funnel>& funnels = view.funnels;
  uint64_t nTotal = 0;
  for (const Funnel& f : funnels) {
    for (uint64_t n : f.counts) nTotal += n;
  }
  std::string json = "{\"reports\":" + std::to_string(nTotal) + ",\"funnels\":[";
  for (size_t k = 0; k < funnels.size(); ++k) {
    const Funnel& f = funnels[k];
    if (k) json += ',';
    json += "\n{\"gid\":" + std::to_string(f.nGroupId) + ",\"pid\":" + std::to_string(f.nProductId) +
            ",\"channelid\":" + std::to_string(f.nChannelId) + ",\"steps\":[";
    for (size_t i = 0; i <= kLastStep; ++i) {
      if (i) json += ',';
      json += std::to_string(f.counts[i]);
    }
    json += "],\"exenames\":[";
    for (size_t i = 0; i < f.exeNames.size(); ++i) {
      if (i) json += ',';
      json += "{\"exename\":" + JsonString(f.exeNames[i].first) +
              ",\"reports\":" + std::to_string(f.exeNames[i].second) + "}";
    }
    json += "],\"exenames_total\":" + std::to_string(f.nExeNamesTotal);
    json += std::string(",\"test\":") + (f.bTestBuild ? "true" : "false");
    auto it = products.find(f.nProductId);
    if (it != products.end()) json += ",\"product\":" + JsonString(it->second);
    json += ",\"failures\":[";
    for (size_t i = 0; i < f.failures.size(); ++i) {
      if (i) json += ',';
      json += "{\"error\":" + std::to_string(f.failures[i].first) +
              ",\"reports\":" + std::to_string(f.failures[i].second) + "}";
    }
    json += "],\"failure_kinds\":[";
    for (size_t i = 0; i < f.failureKinds.size(); ++i) {
      if (i) json += ',';
      json += "{\"kind\":" + JsonString(f.failureKinds[i].first) +
              ",\"reports\":" + std::to_string(f.failureKinds[i].second) + "}";
    }
    json += "]}";
  }
  json += "],\n\"installs_per_hour\":[";
  for (size_t i = 0; i < view.installsPerHour.size(); ++i) {
    if (i) json += ',';
    json += "{\"hour\":\"" + UtcText(view.installsPerHour[i].first * 3600000) +
            "\",\"installs\":" + std::to_string(view.installsPerHour[i].second) + "}";
  }
  json += "]}\n";
  return json;
}

// Takes plain text for both arguments and escapes it, which matters because a reason can repeat a
// parameter name from the request.
std::string RenderErrorPage(const std::string& strTitle, const std::string& strReason) {
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + HtmlEscape(strTitle) +
         "</title></head><body><h1>" + HtmlEscape(strTitle) + "</h1><p>" + HtmlEscape(strReason) +
         "</p></body></html>\n";
}

}  // namespace veltroy::stats
