// The command line of release signing: `keygen --out FILE`, and the options
// that sign the list reply (--signing-key, --release-serial, --valid-for) for
// every command that builds a release.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "common/log.h"
#include "core/release.h"
#include "core/signing_key.h"

namespace veltroy::server {

struct SigningArgs {
  std::string strKeyFile;
  uint64_t nSerial = 0;
  uint64_t nValidFor = 30ull * 24 * 3600;
  CLI::Option* pSerialOpt = nullptr;
  CLI::Option* pValidForOpt = nullptr;
};

inline void AddSigningOptions(CLI::App& app, SigningArgs& args) {
  app.add_option("--signing-key", args.strKeyFile, "sign the file list with this key (written by keygen)")
      ->check(CLI::ExistingFile);
  args.pSerialOpt = app.add_option("--release-serial", args.nSerial,
                                   "serial of the signed release; installers refuse a lower one than they have "
                                   "(default: newest modification time of the release's files, Unix seconds)");
  args.pValidForOpt =
      app.add_option("--valid-for", args.nValidFor, "seconds the signature stays valid (default: 30 days)");
}

inline CLI::App* AddKeygenCommand(CLI::App& app, std::string& strOut) {
  CLI::App* cmd = app.add_subcommand("keygen", "write a new release signing key and print its public key");
  cmd->add_option("--out", strOut, "file for the secret key (mode 0600, never overwritten)")->required();
  return cmd;
}

// Prints the public key (64 hex digits) on stdout; the secret goes only to
// the file.
inline int RunKeygen(const std::string& strOut) {
  std::string strError;
  auto key = CreateKeyFile(strOut, strError);
  if (!key) {
    LogF(ELogLevel::kError, "veltroy-server: keygen: %s", strError.c_str());
    return 1;
  }
  std::printf("%s\n", sign::ToHex(key->Public()).c_str());
  LogF(ELogLevel::kInfo,
       "veltroy-server: secret key written to %s; build the installer with trust.public-key set to the "
       "line above",
       strOut.c_str());
  return 0;
}

// The signing options that go together: false with the reason (a usage
// error).
inline bool CheckSigningUsage(const SigningArgs& args, std::string& strError) {
  if (args.strKeyFile.empty()) {
    if (args.pSerialOpt && args.pSerialOpt->count()) strError = "--release-serial needs --signing-key";
    if (args.pValidForOpt && args.pValidForOpt->count()) strError = "--valid-for needs --signing-key";
  }
  return strError.empty();
}

// Loads the key and fills the release options; nothing to do without
// --signing-key. false with the reason.
inline bool ApplySigning(const SigningArgs& args, const ReleaseSpec& spec, ReleaseOptions& ro, std::string& strError) {
  if (!CheckSigningUsage(args, strError)) return false;
  if (args.strKeyFile.empty()) return true;
  std::string strWarning;
  auto key = ReadKeyFile(args.strKeyFile, strError, strWarning);
  if (!key) return false;
  if (!strWarning.empty()) LogF(ELogLevel::kWarning, "veltroy-server: warning: %s", strWarning.c_str());
  uint64_t nSerial = args.nSerial;
  if (!(args.pSerialOpt && args.pSerialOpt->count()) && !NewestModification(spec, nSerial, strError)) return false;
  const uint64_t nNow = static_cast<uint64_t>(std::time(nullptr));
  if (args.nValidFor > UINT64_MAX - nNow) {
    strError = "--valid-for is too large";
    return false;
  }
  ro.nReleaseSerial = nSerial;
  ro.nExpiry = nNow + args.nValidFor;
  LogF(ELogLevel::kInfo, "veltroy-server: signing the file list with key %s: serial %llu, valid for %llu s",
       sign::ToHex(key->Id()).c_str(), static_cast<unsigned long long>(ro.nReleaseSerial),
       static_cast<unsigned long long>(args.nValidFor));
  ro.pSigningKey = std::make_shared<const sign::CSigningKey>(std::move(*key));
  return true;
}

}  // namespace veltroy::server
