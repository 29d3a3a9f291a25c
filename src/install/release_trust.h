// The installer's side of signed releases: with the build's trusted keys
// (trust.public-key), a file list is taken only when one of them signed it,
// it has not expired and it is not older than the installation already in
// the directory; and every file is taken only when its content matches the
// SHA-256 its record carries. Without keys nothing is checked.
//
// The serial of the installed release is kept with the installation, as the
// key "ReleaseSerial" of section "setup" in setupinfo.ini.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/records.h"
#include "sign/release_sig.h"

namespace veltroy {

class CReleaseTrust {
 public:
  // strKeys: the build's trust.public-key ("" = check nothing). A value
  // that is not a key list refuses every release.
  explicit CReleaseTrust(const std::string& strKeys);

  bool Enabled() const { return m_bEnabled; }
  // Set once a check has refused: the release is not to be used any further.
  bool Refused() const { return m_bRefused; }

  // A whole list reply body, before any of its records is used. nNow: the
  // local clock (Unix seconds); nInstalledSerial: that of the installation
  // already in the directory (InstalledSerial). nullopt to go on, else the
  // text of the refusal box.
  std::optional<std::string> CheckList(const uint8_t* pBody, size_t nLength, uint64_t nNow, uint64_t nInstalledSerial);
  // The accepted files of a list (from index nFirst on): each must carry its
  // digest, or nothing is requested.
  std::optional<std::string> CheckDigestsPresent(const std::vector<FileRecord>& files, size_t nFirst);
  // A file's decoded content against the digest of its record.
  std::optional<std::string> CheckContent(const FileRecord& record, const uint8_t* pContent, size_t nSize);
  // The same with the content's SHA-256 taken as it streamed in.
  std::optional<std::string> CheckDigest(const FileRecord& record, const std::array<uint8_t, 32>& digest);

  // Writes the serial of the accepted list beside the installation (after
  // the installation was written). false when it could not be written.
  bool RecordInstalledSerial(const std::string& strInstallDir) const;
  // The serial kept in strInstallDir (0 without one).
  static uint64_t InstalledSerial(const std::string& strInstallDir);

 private:
  std::optional<std::string> Refuse(std::string strText);

  bool m_bEnabled = false;
  bool m_bKeysValid = false;
  bool m_bRefused = false;
  std::vector<sign::PublicKey> m_keys;
  std::optional<uint64_t> m_nAcceptedSerial;
};

}  // namespace veltroy
