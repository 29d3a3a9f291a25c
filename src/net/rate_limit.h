// A bandwidth limit on what the installer receives: a token bucket fed by
// the loop's clock, without I/O. The socket asks before each receive whether
// it may read; when it may not, it stops reading for DelayMs() and asks again.
// A receive may overdraw the bucket (its size is the socket's business): the
// debt is paid by waiting, so the rate holds on average.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltroy {

// "500K", "2M", "1.5M", "65536": bytes per second, K/M/G powers of 1024 (a
// trailing "B" or "/s" is allowed). false with strError for anything else,
// for 0 and for less than kMinRate.
bool ParseRate(const std::string& strRate, uint64_t& nBytesPerSecond, std::string& strError);
// "2 MiB", "500 KiB", "1.5 MiB", "700 B".
std::string FormatRate(uint64_t nBytesPerSecond);

class CRateLimiter {
 public:
  // A limit below this could not even carry the keep-alives of the protocol.
  static constexpr uint64_t kMinRate = 1024;
  // The bucket holds at most this long a stretch of the rate: a pause of
  // the link never buys a burst above the limit.
  static constexpr uint64_t kBurstMs = 250;

  explicit CRateLimiter(uint64_t nBytesPerSecond);

  // Whether a receive may happen now.
  bool MayRead(uint64_t nNowMs);
  // n bytes were received at nNowMs.
  void Consume(size_t n, uint64_t nNowMs);
  // Milliseconds until MayRead is true again (at least 1 when it is false).
  uint32_t DelayMs(uint64_t nNowMs);
  uint64_t Rate() const { return m_nRate; }

 private:
  void Refill(uint64_t nNowMs);

  uint64_t m_nRate;
  // Tokens in thousandths of a byte (the rate times the milliseconds).
  int64_t m_nMilliTokens;
  uint64_t m_nLastMs = 0;
  bool m_bStarted = false;
};

}  // namespace veltroy
