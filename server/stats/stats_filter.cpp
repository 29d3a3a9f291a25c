/*
 * Converts the funnel's query parameters into a FunnelFilter and back into text. ParseFunnelFilter
 * sends time values through ParseUtc and numeric ones through ParseU32, leaving absent or empty
 * fields unset. FilterQuery goes the other way and prints times with UtcText, whose output
 * ParseUtc accepts, so a filter survives being put into a link and parsed again.
 */
#include "stats_filter.h"

#include <cstdio>
#include <ctime>

namespace veltroy::stats {

namespace {

// Reads exactly nCount decimal digits at nPos; a sign, a space or a text that ends too early
// fails. nOut may hold a partial value after a failure.
bool Digits(const std::string& s, size_t nPos, size_t nCount, int& nOut) {
  if (nPos + nCount > s.size()) return false;
  nOut = 0;
  for (size_t i = nPos; i < nPos + nCount; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    nOut = nOut * 10 + (s[i] - '0');
  }
  return true;
}

bool ParseUtc(std::string s, int64_t& nMs) {
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
  std::tm tm{};
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return false;
  }
  if (s.size() > 10) {
    if ((s[10] != 'T' && s[10] != ' ') || !Digits(s, 11, 2, h)) return false;
    if (s.size() > 13 && (s[13] != ':' || !Digits(s, 14, 2, mi))) return false;
    if (s.size() > 16 && (s[16] != ':' || !Digits(s, 17, 2, sec))) return false;
    // Catches text after the seconds; only whole fields may be left off.
    if (s.size() != 13 && s.size() != 16 && s.size() != 19) return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm normalises an impossible date in place: 30 February 2026 becomes 2 March, so tm_mday no
  // longer matches d.
  std::time_t t = timegm(&tm);
  if (tm.tm_mday != d) return false;  // 2026-02-30 rolled over
  nMs = static_cast<int64_t>(t) * 1000;
  return true;
}

}  // namespace

std::string UtcText(int64_t nMs) {
  std::time_t t = static_cast<std::time_t>(nMs / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char sz[32];
  std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return sz;
}

bool ParseFunnelFilter(const QueryParams& params, FunnelFilter& filter, std::string& strReason) {
  filter = FunnelFilter();
  for (const auto& [strKey, strValue] : params) {
    // Comes before the empty-value check, so gid=&gid=13 is refused too, and so is a repeated
    // unknown key; a single unknown key is ignored.
    if (params.count(strKey) > 1) {
      strReason = strKey + " is given more than once";
      return false;
    }
    if (strValue.empty()) continue;  // an empty form field does not filter
    if (strKey == "from" || strKey == "to") {
      int64_t nMs = 0;
      if (!ParseUtc(strValue, nMs)) {
        strReason = strKey + " must be a UTC date and time such as 2026-12-18 or 2026-12-18T10:30";
        return false;
      }
      (strKey == "from" ? filter.fromMs : filter.toMs) = nMs;
    } else if (strKey == "gid" || strKey == "pid" || strKey == "channelid") {
      auto n = ParseU32(strValue);
      if (!n) {
        strReason = strKey + " must be an unsigned decimal number from 0 to 4294967295";
        return false;
      }
      (strKey == "gid" ? filter.nGroupId : strKey == "pid" ? filter.nProductId : filter.nChannelId) = *n;
    }
  }
  return true;
}

std::string FilterQuery(const FunnelFilter& f) {
  std::string q;
  auto add = [&](const char* pszKey, const std::string& strValue) {
    // Values hold only digits, '-', ':', 'T' and 'Z', so they need no percent-encoding.
    q += (q.empty() ? "" : "&") + std::string(pszKey) + "=" + strValue;
  };
  if (f.fromMs) add("from", UtcText(*f.fromMs));
  if (f.toMs) add("to", UtcText(*f.toMs));
  if (f.nGroupId) add("gid", std::to_string(*f.nGroupId));
  if (f.nProductId) add("pid", std::to_string(*f.nProductId));
  if (f.nChannelId) add("channelid", std::to_string(*f.nChannelId));
  return q;
}

}  // namespace veltroy::stats
