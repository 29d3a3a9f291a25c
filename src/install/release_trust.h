// The installer's side of signed releases: with the build's trusted keys
// (trust.public-key) or root keys (trust.root-keys, k of n: trust.threshold),
// a file list is taken only when a trusted key signed it, or a release key
// that enough roots certified for this product (sign/certificate.h); when
// neither it nor its certificate has expired, the certificate is not older
// than one seen before, and the list is not older than the installation
// already in the directory; and every file is taken only when its content
// matches the SHA-256 its record carries. Without keys nothing is checked.
//
// The serial of the installed release and that of the newest certificate
// seen are kept with the installation, as the keys "ReleaseSerial" and
// "CertSerial" of section "setup" in setupinfo.ini: a release key whose
// certificate was replaced by a newer one stays retired.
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

// What a list's signature is checked against when it arrives.
struct ReleaseBasis {
  uint64_t nInstalledSerial = 0;  // of the installation already in the directory (0: none)
  uint64_t nUnixNow = 0;          // the local clock, Unix seconds
  uint64_t nCertSerial = 0;       // the newest certificate seen for the installation (0: none)
};

// The build's trust settings.
struct TrustSettings {
  std::string strPublicKeys;  // trust.public-key: release keys trusted as they are
  std::string strRootKeys;    // trust.root-keys: roots that certify release keys
  uint32_t nThreshold = 1;    // trust.threshold: roots a certificate needs
  // The installer's product ids: a certificate must name every one (none
  // given: not checked).
  std::vector<uint32_t> productIds;
};

class CReleaseTrust {
 public:
  // strKeys: the build's trust.public-key ("" = check nothing). A value
  // that is not a key list refuses every release.
  explicit CReleaseTrust(const std::string& strKeys);
  // Both key lists empty: nothing is checked. A malformed list or a
  // threshold out of range refuses every release.
  explicit CReleaseTrust(const TrustSettings& settings);

  bool Enabled() const { return m_bEnabled; }
  // Set once a check has refused: the release is not to be used any further.
  bool Refused() const { return m_bRefused; }

  // A whole list reply body (its counts consistent with its length), before
  // any of its records is used, against basis (BasisOf the directory).
  // nullopt to go on, else the text of the refusal box.
  std::optional<std::string> CheckList(const uint8_t* pBody, size_t nLength, const ReleaseBasis& basis);
  std::optional<std::string> CheckList(const uint8_t* pBody, size_t nLength, uint64_t nNow, uint64_t nInstalledSerial) {
    return CheckList(pBody, nLength, ReleaseBasis{nInstalledSerial, nNow, 0});
  }
  // The accepted files of a list (from index nFirst on): each must carry its
  // digest, or nothing is requested.
  std::optional<std::string> CheckDigestsPresent(const std::vector<FileRecord>& files, size_t nFirst);
  // A file's decoded content against the digest of its record.
  std::optional<std::string> CheckContent(const FileRecord& record, const uint8_t* pContent, size_t nSize);
  // The same with the content's SHA-256 taken as it streamed in.
  std::optional<std::string> CheckDigest(const FileRecord& record, const std::array<uint8_t, 32>& digest);

  // Writes the serial of the accepted list (and of its certificate) beside
  // the installation (after the installation was written). false when it
  // could not be written.
  bool RecordInstalledSerial(const std::string& strInstallDir) const;
  // The serial kept in strInstallDir (0 without one).
  static uint64_t InstalledSerial(const std::string& strInstallDir);
  // The serials kept in strInstallDir and the clock nNow.
  static ReleaseBasis BasisOf(const std::string& strInstallDir, uint64_t nNow);

 private:
  std::optional<std::string> Refuse(std::string strText);
  std::optional<std::string> RefuseVerdict(const sign::Verdict& v, size_t nLength, uint64_t nInstalled);
  std::optional<std::string> CheckCertified(const uint8_t* pBody, size_t nLength, const sign::KeyId& signer,
                                            const ReleaseBasis& basis);

  bool m_bEnabled = false;
  bool m_bKeysValid = false;
  bool m_bRefused = false;
  std::vector<sign::PublicKey> m_keys;
  std::vector<sign::PublicKey> m_roots;
  uint32_t m_nThreshold = 1;
  std::vector<uint32_t> m_productIds;
  std::optional<uint64_t> m_nAcceptedSerial;
  std::optional<uint64_t> m_nAcceptedCertSerial;
};

}  // namespace veltroy
