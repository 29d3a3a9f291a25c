/*
 * Compares the end times of a signed list and its certificate with the clock and words the results
 * for the log. CheckReleaseTimes does this once for a release about to be served and then hands
 * its times to the CExpiryWatch. The watch's own thread repeats the comparison every period until
 * the destructor stops it. ExpiredParts and EndingParts supply the texts in both cases.
 */
#include "expiry_watch.h"

#include <chrono>
#include <ctime>

#include "common/log.h"

namespace veltroy::server {
namespace {

// Rounds down: 172799 seconds give "47 hour(s)", 172800 give "2 day(s)".
std::string Days(uint64_t nSeconds) {
  const uint64_t nHours = nSeconds / 3600;
  if (nHours < 48) return std::to_string(nHours) + " hour(s)";
  return std::to_string(nHours / 24) + " day(s)";
}

}  // namespace

std::string UtcTime(uint64_t nUnix) {
  // The clamp keeps a huge value from turning negative in the cast. A time that cannot be
  // formatted as a date is returned as its plain number.
  const std::time_t t = static_cast<std::time_t>(nUnix > static_cast<uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2 : nUnix);
  std::tm tm{};
  char sz[64];
  if (gmtime_r(&t, &tm) == nullptr || std::strftime(sz, sizeof sz, "%Y-%m-%d %H:%M UTC", &tm) == 0)
    return std::to_string(nUnix);
  return sz;
}

std::vector<std::string> ExpiredParts(const SignedListInfo& info, uint64_t nNow) {
  std::vector<std::string> v;
  // The end second itself counts as expired, while EndingParts requires nNow to be smaller, so a
  // part never appears in both lists.
  if (info.bSigned && nNow >= info.nExpiry)
    v.push_back("the file list's signature ended at " + UtcTime(info.nExpiry) +
                ": every install refuses it; sign it again (pack --signing-key, or a reload of a signing server)");
  if (info.bCertified && nNow >= info.nCertNotAfter)
    v.push_back("the release key's certificate ended at " + UtcTime(info.nCertNotAfter) +
                ": every install refuses it; make a new one with certify and pack again with --certificate");
  return v;
}

std::vector<std::string> EndingParts(const SignedListInfo& info, uint64_t nNow) {
  std::vector<std::string> v;
  // The order of the tests matters: the unsigned subtraction would wrap if the end had already
  // passed.
  if (info.bSigned && nNow < info.nExpiry && info.nExpiry - nNow <= kExpiryWarnSeconds)
    v.push_back("the file list's signature ends in " + Days(info.nExpiry - nNow) + " (" + UtcTime(info.nExpiry) +
                "); installs fail from then on: sign it again before");
  if (info.bCertified && nNow < info.nCertNotAfter && info.nCertNotAfter - nNow <= kExpiryWarnSeconds)
    v.push_back("the release key's certificate ends in " + Days(info.nCertNotAfter - nNow) + " (" +
                UtcTime(info.nCertNotAfter) + "); installs fail from then on: certify the key anew before");
  return v;
}

bool CheckReleaseTimes(const CRelease& release, bool bServeExpired, CExpiryWatch* pWatch, std::string& strError) {
  SignedListInfo info;
  if (!InspectRelease(release, info, strError)) return false;
  const uint64_t nNow = static_cast<uint64_t>(std::time(nullptr));
  const auto expired = ExpiredParts(info, nNow);
  if (!expired.empty() && !bServeExpired) {
    strError = expired.front() + " (--serve-expired serves it all the same)";
    return false;
  }
  for (const std::string& s : expired) LogLine("veltroy-server: warning: serving it expired: " + s);
  for (const std::string& s : EndingParts(info, nNow)) LogLine("veltroy-server: warning: " + s);
  // Comes last, so a refused release does not replace the one being watched.
  if (pWatch) pWatch->Set(info);
  return true;
}

// The thread starts here and uses the other members at once; m_thread is declared last so that
// they are constructed before it.
CExpiryWatch::CExpiryWatch(uint64_t nPeriodMs, Sink sink)
    : m_nPeriodMs(nPeriodMs), m_sink(std::move(sink)), m_thread([this] { Run(); }) {}

CExpiryWatch::~CExpiryWatch() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's test
    // and its wait. The join must finish before the members go.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void CExpiryWatch::Set(const SignedListInfo& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_info = info;
}

// Waits a full period before the first warning. The mutex is held while the sink runs, so a sink
// that calls Set on the same watch would deadlock.
void CExpiryWatch::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_cv.wait_for(lock, std::chrono::milliseconds(m_nPeriodMs), [this] { return m_bStop; })) return;
    if (!m_info) continue;
    const uint64_t nNow = static_cast<uint64_t>(std::time(nullptr));
    std::vector<std::string> lines = ExpiredParts(*m_info, nNow);
    for (std::string& s : EndingParts(*m_info, nNow)) lines.push_back(std::move(s));
    for (const std::string& s : lines) {
      const std::string strLine = "veltroy-server: warning: " + s;
      if (m_sink)
        m_sink(strLine);
      else
        LogLine(strLine);
    }
  }
}

}  // namespace veltroy::server
