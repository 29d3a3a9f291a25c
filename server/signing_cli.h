// The command line of release signing: `keygen [--root] --out FILE`, and the
// options that sign the list reply (--signing-key, --certificate,
// --release-serial, --valid-for, --force) for every command that builds a
// release. The serial rules: no serial without a maker's say or the pack it
// replaces, and never one below that pack's without --force.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "core/expiry_watch.h"
#include "core/release.h"
#include "core/signed_list.h"
#include "core/signing_key.h"
#include "sign/certificate.h"

namespace veltroy::server {

// A signed list must outlive the way from the pack to the installers.
constexpr uint64_t kMinValidForSeconds = 3600;

struct SigningArgs {
  std::string strKeyFile;
  std::string strCertFile;
  uint64_t nSerial = 0;
  uint64_t nValidFor = 30ull * 24 * 3600;
  bool bForce = false;
  CLI::Option* pSerialOpt = nullptr;
  CLI::Option* pValidForOpt = nullptr;
  // Set by main: the pack the release replaces (pack --out, or the --cache
  // of a signing server), and whether this is the pack command.
  std::string strReplaces;
  bool bPack = false;
  // ResolveSerial fixed nSerial: reloads sign with the same serial.
  bool bSerialResolved = false;
};

inline void AddSigningOptions(CLI::App& app, SigningArgs& args) {
  app.add_option("--signing-key", args.strKeyFile, "sign the file list with this release key (written by keygen)")
      ->check(CLI::ExistingFile);
  app.add_option("--certificate", args.strCertFile,
                 "with --signing-key: the release key's certificate (written by certify), sent with the list to "
                 "installers built with trust.root-keys")
      ->check(CLI::ExistingFile);
  args.pSerialOpt =
      app.add_option("--release-serial", args.nSerial,
                     "serial of the signed release; installers refuse a lower one than they have (default: the "
                     "serial of the pack it replaces plus one: pack --out, or the --cache of a signing server)");
  args.pValidForOpt = app.add_option("--valid-for", args.nValidFor,
                                     "seconds the signature stays valid (default: 30 days; pack: at least 3600)");
  app.add_flag("--force", args.bForce,
               "sign even with a serial lower than that of the pack it replaces, when that pack cannot be read, or "
               "with a certificate that has ended");
}

struct KeygenArgs {
  std::string strOut;
  bool bRoot = false;
};

inline CLI::App* AddKeygenCommand(CLI::App& app, KeygenArgs& args) {
  CLI::App* cmd = app.add_subcommand("keygen", "write a new signing key and print its public key");
  cmd->add_option("--out", args.strOut, "file for the secret key (mode 0600, never overwritten)")->required();
  cmd->add_flag("--root", args.bRoot,
                "a root key, which certifies release keys (certify) instead of signing lists; keep it offline");
  return cmd;
}

// Prints the public key (64 hex digits) on stdout; the secret goes only to
// the file.
inline int RunKeygen(const KeygenArgs& args) {
  std::string strError;
  auto key = CreateKeyFile(args.strOut, strError, args.bRoot ? EKeyKind::kRoot : EKeyKind::kRelease);
  if (!key) {
    LogF(ELogLevel::kError, "veltroy-server: keygen: %s", strError.c_str());
    return 1;
  }
  std::printf("%s\n", sign::ToHex(key->Public()).c_str());
  if (args.bRoot)
    LogF(ELogLevel::kInfo,
         "veltroy-server: root key written to %s; put the line above into the installer's trust.root-keys, "
         "certify release keys with it (certify --root-key), and keep the file offline",
         args.strOut.c_str());
  else
    LogF(ELogLevel::kInfo,
         "veltroy-server: secret key written to %s; build the installer with trust.public-key set to the "
         "line above, or certify it for installers built with trust.root-keys (certify "
         "--release-key-pub)",
         args.strOut.c_str());
  return 0;
}

// The signing options that go together: false with the reason (a usage
// error).
inline bool CheckSigningUsage(const SigningArgs& args, std::string& strError) {
  if (args.strKeyFile.empty()) {
    if (args.pSerialOpt && args.pSerialOpt->count()) strError = "--release-serial needs --signing-key";
    if (args.pValidForOpt && args.pValidForOpt->count()) strError = "--valid-for needs --signing-key";
    if (!args.strCertFile.empty()) strError = "--certificate needs --signing-key (the key it certifies)";
  }
  if (args.bPack && !args.strKeyFile.empty() && args.nValidFor < kMinValidForSeconds)
    strError = "--valid-for " + std::to_string(args.nValidFor) +
               ": a pack signed for less than an hour expires before installers can use it; give at least " +
               std::to_string(kMinValidForSeconds) + " (the default is 30 days)";
  return strError.empty();
}

// Fixes the release serial once, before the first signing: the one given,
// or that of the pack the release replaces plus one; never lower than that
// pack's without --force. false with the reason.
inline bool ResolveSerial(SigningArgs& args, const CipherKey& cipher, unsigned nThreads, std::string& strError) {
  if (args.strKeyFile.empty() || args.bSerialResolved) return true;
  const bool bGiven = args.pSerialOpt && args.pSerialOpt->count();
  std::optional<SignedListInfo> replaced;
  std::string strReadError;
  if (!args.strReplaces.empty() && std::filesystem::exists(args.strReplaces)) {
    SignedListInfo info;
    if (InspectPack(args.strReplaces, cipher, nThreads, info, strReadError))
      replaced = info;
    else if (!args.bForce) {
      strError = "cannot read the serial of the pack this one replaces (" + strReadError +
                 "); give --release-serial N above the serial installers have, with --force, or remove " +
                 args.strReplaces + " when no installer ever saw it";
      return false;
    }
  }
  if (!bGiven) {
    if (!replaced || !replaced->bSigned) {
      strError = std::string(replaced ? args.strReplaces + " is not signed, so it gives no serial to count on from"
                                      : "a signed release needs its serial") +
                 ": give --release-serial N (1 for the product's first signed release, then one more for each "
                 "release; pack counts on by itself from the pack it replaces, --out)";
      return false;
    }
    if (replaced->nSerial == UINT64_MAX) {
      strError = args.strReplaces + " has the highest serial there is; give --release-serial with --force";
      return false;
    }
    args.nSerial = replaced->nSerial + 1;
  } else if (replaced && replaced->bSigned && args.nSerial < replaced->nSerial) {
    if (!args.bForce) {
      strError = "--release-serial " + std::to_string(args.nSerial) + " is lower than the serial " +
                 std::to_string(replaced->nSerial) + " of " + args.strReplaces +
                 ", the pack it replaces: installers that have that release would refuse this one. Give "
                 "--release-serial " +
                 std::to_string(replaced->nSerial + 1) + " (or leave it out: pack counts on by itself), or --force";
      return false;
    }
    LogF(ELogLevel::kWarning, "veltroy-server: warning: --force: serial %llu below the %llu of %s",
         static_cast<unsigned long long>(args.nSerial), static_cast<unsigned long long>(replaced->nSerial),
         args.strReplaces.c_str());
  }
  args.bSerialResolved = true;
  return true;
}

// Reads and checks a certificate file for the release key (an ended one
// only with bForce). false with the reason.
inline bool ReadCertificateFor(const std::string& strPath, const sign::CSigningKey& key, uint64_t nNow, bool bForce,
                               std::vector<uint8_t>& bytes, sign::Certificate& cert, std::string& strError) {
  // One byte more than a certificate can be, so that a larger file fails.
  std::ifstream in(strPath, std::ios::binary);
  bytes.assign(sign::kCertRecordSize + 1, 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (sign::ParseCertificate(bytes.data(), bytes.size(), cert) != sign::ECert::kOk) {
    strError = strPath + ": not a release-key certificate (as written by certify)";
    return false;
  }
  if (cert.releaseKey != key.Public()) {
    strError = strPath + ": certifies release key " + sign::ToHex(cert.releaseKey) + ", not the --signing-key " +
               sign::ToHex(key.Public()) + "; give the certificate of that key";
    return false;
  }
  if (nNow >= cert.nNotAfter) {
    strError = strPath + ": the certificate ended at " + UtcTime(cert.nNotAfter) +
               "; every installer refuses it: certify the release key anew (certify --valid-for)";
    if (!bForce) return false;
    LogF(ELogLevel::kWarning, "veltroy-server: warning: --force: %s", strError.c_str());
    strError.clear();
  }
  return true;
}

// Loads the key and fills the release options; nothing to do without
// --signing-key. ResolveSerial must have run. false with the reason.
inline bool ApplySigning(const SigningArgs& args, const ReleaseSpec&, ReleaseOptions& ro, std::string& strError) {
  if (!CheckSigningUsage(args, strError)) return false;
  if (args.strKeyFile.empty()) return true;
  std::string strWarning;
  auto key = ReadKeyFile(args.strKeyFile, strError, strWarning);
  if (!key) return false;
  if (!strWarning.empty()) LogF(ELogLevel::kWarning, "veltroy-server: warning: %s", strWarning.c_str());
  if (!args.bSerialResolved) {
    strError = "the release serial was not settled";
    return false;
  }
  const uint64_t nNow = static_cast<uint64_t>(std::time(nullptr));
  if (args.nValidFor > UINT64_MAX - nNow) {
    strError = "--valid-for is too large";
    return false;
  }
  ro.nReleaseSerial = args.nSerial;
  ro.nExpiry = nNow + args.nValidFor;
  ro.certificate.clear();
  std::string strCert;
  if (!args.strCertFile.empty()) {
    sign::Certificate cert;
    if (!ReadCertificateFor(args.strCertFile, *key, nNow, args.bForce, ro.certificate, cert, strError)) return false;
    strCert = ", certificate serial " + std::to_string(cert.nSerial) + " until " + UtcTime(cert.nNotAfter);
    if (cert.nNotAfter < ro.nExpiry)
      LogF(ELogLevel::kWarning,
           "veltroy-server: warning: the certificate ends (%s) before the signature (%s): installers "
           "refuse the list from then on",
           UtcTime(cert.nNotAfter).c_str(), UtcTime(ro.nExpiry).c_str());
  }
  LogF(ELogLevel::kInfo, "veltroy-server: signing the file list with key %s: serial %llu, valid for %llu s%s",
       sign::ToHex(key->Id()).c_str(), static_cast<unsigned long long>(ro.nReleaseSerial),
       static_cast<unsigned long long>(args.nValidFor), strCert.c_str());
  ro.pSigningKey = std::make_shared<const sign::CSigningKey>(std::move(*key));
  return true;
}

// A server that signs a list already ended (--valid-for 0) says so before
// it listens, unless it is to serve it all the same.
inline bool CheckPlannedExpiry(const ReleaseOptions& ro, bool bServeExpired, std::string& strError) {
  if (!ro.pSigningKey || bServeExpired) return true;
  SignedListInfo planned;
  planned.bSigned = true;
  planned.nExpiry = ro.nExpiry;
  const auto ended = ExpiredParts(planned, static_cast<uint64_t>(std::time(nullptr)));
  if (ended.empty()) return true;
  strError = ended.front() + " (--serve-expired serves it all the same)";
  return false;
}

}  // namespace veltroy::server
