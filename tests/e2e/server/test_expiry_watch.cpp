// The server's warnings before a signed release ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/expiry_watch.h"

namespace veltroy::server {
namespace {

TEST(ExpiryWatch, SaysWhatEndsWithinAWeekAndWhatHasEnded) {
  // A fixed clock, 2027-01-15 08:00 UTC, keeps the dates in the expected texts constant.
  const uint64_t kNow = 1'800'000'000, kDay = 86400;
  // With bCert false the certificate's end of 0 must be ignored. Otherwise the "exactly 7 days
  // left" row would also count a certificate that ended long ago.
  auto info = [](uint64_t nExpiry, bool bCert, uint64_t nCertEnd) {
    SignedListInfo i;
    i.bSigned = true;
    i.nSerial = 3;
    i.nExpiry = nExpiry;
    i.bCertified = bCert;
    i.nCertNotAfter = nCertEnd;
    return i;
  };
  // The rows pin both edges. Exactly 7 days left already counts as ending, and an end equal to now
  // counts as ended and no longer as ending. The list and its certificate are counted separately,
  // so one release can give two parts.
  const struct {
    const char* pszName;
    SignedListInfo info;
    size_t nEnding, nEnded;
  } cases[] = {
      {"30 days left", info(kNow + 30 * kDay, true, kNow + 365 * kDay), 0, 0},
      {"exactly 7 days left", info(kNow + 7 * kDay, false, 0), 1, 0},
      {"the certificate in 2 days", info(kNow + 30 * kDay, true, kNow + 2 * kDay), 1, 0},
      {"both within the week", info(kNow + kDay, true, kNow + 3 * kDay), 2, 0},
      {"the list ends now", info(kNow, true, kNow + 30 * kDay), 0, 1},
      {"the certificate ended", info(kNow + 30 * kDay, true, kNow - 1), 0, 1},
      {"unsigned", SignedListInfo{}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(EndingParts(c.info, kNow).size(), c.nEnding);
    EXPECT_EQ(ExpiredParts(c.info, kNow).size(), c.nEnded);
  }
  // The list's line comes first, then the certificate's. Three days are told in days, but 36 hours
  // stay in hours, since a day and a half would lose its half in whole days.
  const auto lines = EndingParts(info(kNow + 3 * kDay, true, kNow + 36 * 3600), kNow);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("the file list's signature ends in 3 day(s) (2027-01-18 08:00 UTC)"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("the release key's certificate ends in 36 hour(s)"), std::string::npos) << lines[1];
}

TEST(ExpiryWatch, RepeatsTheWarningEachPeriodForTheReleaseLastSet) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  {
    // The second line arrives while the test thread waits, so the callback runs on another thread
    // and the mutex must guard lines. The mutex, cv and lines are declared outside this block so
    // that they outlive the watch that uses them.
    CExpiryWatch watch(5, [&](const std::string& s) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(s);
      cv.notify_all();
    });
    SignedListInfo soon;
    soon.bSigned = true;
    // The watch is given no time of its own here, so the expiry is set from the real clock: one
    // day ahead, well within the week.
    soon.nExpiry = static_cast<uint64_t>(std::time(nullptr)) + 86400;
    watch.Set(soon);
    // Taken only after Set, so a callback made during Set could not block on it. Declared after
    // watch, it is also released before the watch is destroyed, which lets a callback still
    // waiting for the mutex finish.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= 2; }));
    EXPECT_NE(lines[0].find("warning: the file list's signature ends in"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0], lines[1]);
  }
}

}  // namespace
}  // namespace veltroy::server
