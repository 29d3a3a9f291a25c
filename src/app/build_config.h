// The build-configuration table: numbered texts and named build constants,
// generated at build time from a configuration file (config/default.conf
// documents the format). Each installer executable links exactly one table.
#pragma once

#include <array>
#include <cstdint>

#include "msg/cipher.h"

namespace veltroy {

struct BuildConfigEntry {
  int nId;
  const char* pszValue;  // UTF-8, verbatim from the file (not trimmed)
};

struct BuildConstants {
  const char* pszFallbackUnicom;   // dotted IPv4
  const char* pszFallbackTelecom;  // dotted IPv4
  const char* pszFallbackOther;    // dotted IPv4
  const char* pszStatsHost;        // host[:port] of the statistics dispatcher
  std::array<uint8_t, 16> cipherKey;
  const char* pszConfigFile;  // the file the table was generated from
  // cipher.subst and cipher.offsets (the defaults when the file has none).
  CipherTables cipherTables = DefaultCipherTables();
  // stats.failures: the dispatcher at stats.host is ours and takes failure
  // reports (step 6 with an error code); off for a dispatcher we do not know.
  bool bStatsFailures = false;
  // trust.public-key: the release signing keys the installer accepts (64 hex
  // digits each, comma-separated); "" when the build checks no signature.
  const char* pszTrustPublicKeys = "";
  // install.durable: every file is on the device before the installation is
  // replaced (platform/durability.h); off, the install waits for no flush.
  bool bDurableInstall = false;
  // trust.root-keys: the root keys that certify release keys (64 hex digits
  // each, comma-separated; "" for none), and trust.threshold: how many of
  // them a release key's certificate needs.
  const char* pszTrustRootKeys = "";
  uint32_t nTrustThreshold = 1;
  // version.*: what the program's version resource and the uninstall entry
  // say (version.product defaults to the display name, entry 115).
  const char* pszVersion = "1.0.0.0";
  const char* pszVersionProduct = "";
  const char* pszVersionCompany = "";
  const char* pszVersionCopyright = "";
  // web.groups: the group ids whose installers show the web panel and report
  // their steps to stats.host, comma-separated; other groups load the local
  // page. "13,15" unless the configuration says otherwise.
  const char* pszWebGroups = "13,15";
  // net.limit-rate: the most the installer receives per second ("2M",
  // net/rate_limit.h); "" without a limit. --limit-rate overrides it.
  const char* pszLimitRate = "";
};

// Whether a comma-separated list of group ids (web.groups) holds nGroupId.
inline bool GroupListHolds(const char* pszList, uint32_t nGroupId) {
  uint64_t nValue = 0;
  bool bDigits = false;
  for (const char* p = pszList;; ++p) {
    if (*p >= '0' && *p <= '9') {
      nValue = nValue * 10 + static_cast<uint64_t>(*p - '0');
      bDigits = true;
      if (nValue > 0xFFFFFFFFull) return false;  // configgen refuses such a list
      continue;
    }
    if (bDigits && nValue == nGroupId) return true;
    if (*p == '\0') return false;
    nValue = 0;
    bDigits = false;
  }
}

// The entry with number nId, or nullptr when the file had none.
const char* BuildConfigRaw(int nId);

// The named constants of this build.
const BuildConstants& GetBuildConstants();

}  // namespace veltroy
