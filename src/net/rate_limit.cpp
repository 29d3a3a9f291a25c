// The bandwidth limit's token bucket and the rate texts.

#include "net/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace veltroy {

bool ParseRate(const std::string& strRate, uint64_t& nBytesPerSecond, std::string& strError) {
  std::string s = strRate;
  if (s.size() > 2 && (s.compare(s.size() - 2, 2, "/s") == 0 || s.compare(s.size() - 2, 2, "/S") == 0))
    s.resize(s.size() - 2);
  if (!s.empty() && (s.back() == 'B' || s.back() == 'b')) s.pop_back();
  uint64_t nUnit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k':
      case 'K':
        nUnit = uint64_t{1} << 10;
        break;
      case 'm':
      case 'M':
        nUnit = uint64_t{1} << 20;
        break;
      case 'g':
      case 'G':
        nUnit = uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (nUnit != 1) s.pop_back();
  }
  // Digits with at most one decimal point, nothing else.
  const bool bShape = !s.empty() && s.size() <= 16 && s.find_first_not_of("0123456789.") == std::string::npos &&
                      std::count(s.begin(), s.end(), '.') <= 1 && s != ".";
  if (!bShape) {
    strError = "\"" + strRate + "\" is not a rate (a number with K, M or G, such as 500K or 2M)";
    return false;
  }
  const double value = std::stod(s) * static_cast<double>(nUnit);
  if (!(value >= static_cast<double>(CRateLimiter::kMinRate)) || value > 1e15) {
    strError = "\"" + strRate + "\" is outside 1K to 1000000G per second";
    return false;
  }
  nBytesPerSecond = static_cast<uint64_t>(std::llround(value));
  return true;
}

std::string FormatRate(uint64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
  double value = static_cast<double>(n);
  int unit = 0;
  while (unit < 3 && value >= 1024.0) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  if (std::fabs(value - std::round(value)) < 0.005) {
    std::snprintf(buf, sizeof buf, "%.0f %s", value, kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.2g %s", value, kUnits[unit]);
  }
  return buf;
}

CRateLimiter::CRateLimiter(uint64_t nBytesPerSecond)
    : m_nRate(std::max(nBytesPerSecond, kMinRate)), m_nMilliTokens(static_cast<int64_t>(m_nRate * kBurstMs)) {}

void CRateLimiter::Refill(uint64_t nNowMs) {
  if (!m_bStarted) {
    m_bStarted = true;
    m_nLastMs = nNowMs;
    return;
  }
  if (nNowMs <= m_nLastMs) return;
  const uint64_t nElapsed = std::min<uint64_t>(nNowMs - m_nLastMs, 60000);
  m_nLastMs = nNowMs;
  // Bytes per second times milliseconds: thousandths of a byte.
  const int64_t nCap = static_cast<int64_t>(m_nRate * kBurstMs);
  m_nMilliTokens = std::min(nCap, m_nMilliTokens + static_cast<int64_t>(m_nRate * nElapsed));
}

bool CRateLimiter::MayRead(uint64_t nNowMs) {
  Refill(nNowMs);
  return m_nMilliTokens > 0;
}

void CRateLimiter::Consume(size_t n, uint64_t nNowMs) {
  Refill(nNowMs);
  m_nMilliTokens -= static_cast<int64_t>(n) * 1000;
}

uint32_t CRateLimiter::DelayMs(uint64_t nNowMs) {
  Refill(nNowMs);
  if (m_nMilliTokens > 0) return 0;
  // Until the debt is paid and one byte more is there.
  const uint64_t nNeed = static_cast<uint64_t>(-m_nMilliTokens) + 1;
  const uint64_t nMs = (nNeed + m_nRate - 1) / m_nRate;
  return static_cast<uint32_t>(std::clamp<uint64_t>(nMs, 1, 60000));
}

}  // namespace veltroy
