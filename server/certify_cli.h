// veltroy-server certify: one or more root keys vouch for a release key, for
// named products and a time (sign/certificate.h). The certificate is public;
// `pack --certificate` sends it with the list.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.h"
#include "core/expiry_watch.h"
#include "core/signing_key.h"
#include "sign/certificate.h"

namespace veltroy::server {

// Certificates are long-lived; less than an hour is a typing error.
constexpr uint64_t kMinCertValidForSeconds = 3600;

// Holds the values of one certify run: AddCertifyCommand binds the options to it and RunCertify
// reads it after parsing. The zeros of nValidFor and nSerial are not fallbacks, since both options
// are required.
struct CertifyArgs {
  std::vector<std::string> rootKeys;
  std::string strReleaseKeyHex;
  std::vector<uint32_t> products;
  uint64_t nValidFor = 0;
  uint64_t nSerial = 0;
  std::string strOut;
  bool bShort = false;
};

// CLI11 keeps references to the fields of args and fills them while it parses, so args must
// outlive the parsing. The limits that the help texts mention are enforced by RunCertify, not by
// the parser, so a changed limit has to be changed in both places.
inline CLI::App* AddCertifyCommand(CLI::App& app, CertifyArgs& args) {
  CLI::App* cmd = app.add_subcommand("certify", "sign a release key's certificate with root keys");
  cmd->add_option("--root-key", args.rootKeys, "a root key file (keygen --root); repeat it for k of n roots")
      ->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("--release-key-pub", args.strReleaseKeyHex,
                  "the release key's public key, 64 hex digits (what keygen printed)")
      ->required();
  // Lists and repeats add up: --product 7,9 --product 12 gives {7, 9, 12}.
  cmd->add_option("--product", args.products,
                  "product id the release key may sign for (repeatable, or comma-separated; at most 16)")
      ->required()
      ->delimiter(',');
  cmd->add_option("--valid-for", args.nValidFor, "seconds from now the certificate stays valid (at least 3600)")
      ->required();
  cmd->add_option("--serial", args.nSerial,
                  "certificate serial: higher than every earlier certificate's, so that installers that saw this "
                  "one refuse the older ones")
      ->required();
  cmd->add_option("--out", args.strOut, "the certificate file to write (never overwritten)")->required();
  cmd->add_flag("--short-lived", args.bShort, "allow --valid-for below an hour (for tests)");
  return cmd;
}

// Gives the exit status: 0 once the certificate is on disk, 1 after a logged error. Checking,
// signing and encoding all come before the output file is created, so a bad option or an
// unreadable key leaves no file behind.
inline int RunCertify(const CertifyArgs& args) {
  auto fail = [](const std::string& s) {
    LogF(ELogLevel::kError, "veltroy-server: certify: %s", s.c_str());
    return 1;
  };
  sign::Certificate cert;
  if (!sign::ParseHex(args.strReleaseKeyHex, cert.releaseKey))
    return fail("--release-key-pub must be 64 hex digits (the public key keygen printed)");
  if (args.products.size() > sign::kCertMaxProducts)
    return fail("at most " + std::to_string(sign::kCertMaxProducts) + " --product ids");
  for (uint32_t n : args.products)
    if (n == 0) return fail("--product 0 is not a product id");
  if (args.rootKeys.size() > sign::kCertMaxSignatures)
    return fail("at most " + std::to_string(sign::kCertMaxSignatures) + " --root-key files");
  if (args.nValidFor < kMinCertValidForSeconds && !args.bShort)
    return fail("--valid-for " + std::to_string(args.nValidFor) + ": a certificate for less than an hour ends " +
                "before installers can use it; give at least " + std::to_string(kMinCertValidForSeconds));
  const uint64_t nNow = static_cast<uint64_t>(std::time(nullptr));
  // Keeps the sum below from wrapping: with nValidFor at UINT64_MAX, nNow + nValidFor would come
  // out as nNow - 1, a certificate that is over before it is written.
  if (args.nValidFor > UINT64_MAX - nNow) return fail("--valid-for is too large");
  // The fields are complete before the first SignWith, and nothing changes them afterwards.
  cert.nSerial = args.nSerial;
  cert.nIssued = nNow;
  cert.nNotAfter = nNow + args.nValidFor;
  cert.productIds = args.products;
  std::string strRoots;
  for (const std::string& strFile : args.rootKeys) {
    std::string strError, strWarning;
    auto root = ReadKeyFile(strFile, strError, strWarning, EKeyKind::kRoot);
    if (!root) return fail(strError);
    if (!strWarning.empty()) LogF(ELogLevel::kWarning, "veltroy-server: warning: %s", strWarning.c_str());
    // Public keys are compared, not file names, so a copy of the release key under another name is
    // refused too.
    if (root->Public() == cert.releaseKey) return fail(strFile + ": a root key cannot certify itself");
    cert.SignWith(*root);
    strRoots += (strRoots.empty() ? "" : ", ") + sign::ToHex(root->Id());
  }
  const std::vector<uint8_t> bytes = cert.Encode();
  if (bytes.empty()) return fail("the certificate cannot be encoded");
  // O_EXCL makes the call fail when the name is taken, even by a symbolic link. The unlink further
  // down can therefore rely on the file being one that this run created. Mode 0644 lets others
  // read it, as the certificate is public.
  const int fd = ::open(args.strOut.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return fail(args.strOut + ": " +
                (errno == EEXIST ? std::string("already exists; a certificate is never overwritten (choose another "
                                               "file)")
                                 : std::string(std::strerror(errno))));
  // A short write counts as a failure, and fsync is reached only after a full one.
  const bool bWritten =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  // close stands first in the condition so that the descriptor is closed even when the write has
  // failed. A partial file is removed, which also frees the name for another try.
  if (::close(fd) != 0 || !bWritten) {
    ::unlink(args.strOut.c_str());
    return fail(args.strOut + ": cannot write the certificate");
  }
  LogF(ELogLevel::kInfo,
       "veltroy-server: certificate %s: release key %s, serial %llu, valid until %s, signed by %zu root(s) "
       "(%s); serve it with pack --signing-key RELEASE.key --certificate %s",
       args.strOut.c_str(), sign::ToHex(cert.releaseKey).c_str(), static_cast<unsigned long long>(cert.nSerial),
       UtcTime(cert.nNotAfter).c_str(), cert.signatures.size(), strRoots.c_str(), args.strOut.c_str());
  return 0;
}

}  // namespace veltroy::server
