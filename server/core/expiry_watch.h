// Warnings before installers see them: a signed list and its release-key
// certificate end at fixed times, and every install fails from then on. The
// server says so at start, at every reload and once a day while the end is
// less than a week away, and refuses to start with one already past.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signed_list.h"

namespace veltroy::server {

constexpr uint64_t kExpiryWarnSeconds = 7ull * 24 * 3600;  // warn this long before the end
constexpr uint64_t kExpiryWatchPeriodMs = 24ull * 3600 * 1000;

// "2027-01-12 04:30 UTC".
std::string UtcTime(uint64_t nUnix);

// What of the list has ended at nNow ("the file list's signature ended at
// ...", "the release-key certificate ..."), each with what to do; empty:
// nothing.
std::vector<std::string> ExpiredParts(const SignedListInfo& info, uint64_t nNow);
// What ends within kExpiryWarnSeconds of nNow (and has not ended yet).
std::vector<std::string> EndingParts(const SignedListInfo& info, uint64_t nNow);

// The checks of a release about to be served (at start and at each
// reload): false with the reason when its list or certificate has ended and
// bServeExpired is not set; otherwise logs what ends within a week and
// gives the release to the watch (when there is one).
class CExpiryWatch;
bool CheckReleaseTimes(const CRelease& release, bool bServeExpired, CExpiryWatch* pWatch, std::string& strError);

// Repeats the warning of EndingParts once per period for the release last
// set; the thread stops when the watch goes.
class CExpiryWatch {
 public:
  using Sink = std::function<void(const std::string& strLine)>;
  // sink: where the warnings go (null: the log).
  explicit CExpiryWatch(uint64_t nPeriodMs = kExpiryWatchPeriodMs, Sink sink = {});
  ~CExpiryWatch();
  CExpiryWatch(const CExpiryWatch&) = delete;
  CExpiryWatch& operator=(const CExpiryWatch&) = delete;

  void Set(const SignedListInfo& info);

 private:
  void Run();

  const uint64_t m_nPeriodMs;
  const Sink m_sink;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::optional<SignedListInfo> m_info;
  bool m_bStop = false;
  std::thread m_thread;
};

}  // namespace veltroy::server
