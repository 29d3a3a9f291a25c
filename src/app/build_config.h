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
};

// The entry with number nId, or nullptr when the file had none.
const char* BuildConfigRaw(int nId);

// The named constants of this build.
const BuildConstants& GetBuildConstants();

}  // namespace veltroy
