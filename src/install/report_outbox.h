// Step reports that could not be delivered, kept in a small file of the
// user's state directory and sent again by the next run of any installer of
// the product, oldest first. Each report carries a random id (the dispatcher
// stores a repeated id once), so a copy sent again after a lost answer
// never counts twice.
//
// The file: "veltroy-report-outbox 1" on its first line, then one report
// address per line, oldest first. Bounded by count and size: past
// kMaxReports or kMaxFileBytes the oldest reports are dropped. Written
// whole under a temporary name and renamed (platform/atomic_file.h), so a
// crash leaves the old list or the new one. A file that does not parse
// reads as empty; an address that is not this build's dispatcher is dropped
// (nothing but our own reports is ever sent from it).
//
// Two installers of the same product running at once may each rewrite the
// file from what they read: a report of the one may then be lost, never
// corrupted or sent to anyone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace veltroy {

class CReportOutbox {
 public:
  static constexpr size_t kMaxReports = 50;
  static constexpr size_t kMaxFileBytes = 32 * 1024;
  static constexpr size_t kMaxUrlBytes = 1024;

  // strPath "" keeps nothing (every call succeeds and does nothing).
  // strPrefix: what every report address of this build begins with
  // ("http://stats.host/dispatcher/?").
  CReportOutbox(std::string strPath, std::string strPrefix);

  // <state directory>/veltroy/report-outbox-<product id>.txt, or "" without
  // a state directory.
  static std::string DefaultPath(uint32_t nProductId);

  // Reads the file (a missing one is an empty outbox).
  void Load();
  // Keeps strUrl (at the end); false when the file could not be written.
  bool Add(const std::string& strUrl);
  // Forgets strUrl (delivered, or refused for good); false when the file
  // could not be written.
  bool Remove(const std::string& strUrl);
  const std::deque<std::string>& Reports() const { return m_reports; }
  const std::string& Path() const { return m_strPath; }

  static std::string Encode(const std::deque<std::string>& reports);
  static std::deque<std::string> Decode(const std::string& strText, const std::string& strPrefix);

 private:
  bool Save();

  std::string m_strPath, m_strPrefix;
  std::deque<std::string> m_reports;
};

// 32 hex digits from the system's random source: a report's id.
std::string NewReportId();

}  // namespace veltroy
