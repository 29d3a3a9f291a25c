// veltroy-server: serves one product release to many installers at once.
// Options and the manifest format: docs/server.md.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

#include "app/build_config.h"
#include "certify_cli.h"
#include "cli/command_line.h"
#include "cli/config_reload.h"
#include "common/log.h"
#include "core/cipher_file.h"
#include "core/expiry_watch.h"
#include "core/manifest.h"
#include "core/object_store.h"
#include "core/objects_writer.h"
#include "core/pack_reader.h"
#include "core/pack_writer.h"
#include "core/release.h"
#include "core/scan.h"
#include "core/server.h"
#include "core/temp_pack.h"
#include "platform/codepage.h"
#include "signing_cli.h"

#ifdef VELTROY_WITH_STATS
#include "stats/stats_dispatcher.h"
#endif

namespace {

using namespace veltroy::server;

// Takes exactly 32 hex digits, two for each key byte with the high digit first: a string starting
// "0f" gives key[0] = 15. When it returns false, key may already hold some leading bytes, so a
// caller must not go on with it.
bool ParseKey(const std::string& strHex, std::array<uint8_t, 16>& key) {
  if (strHex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    // %2x alone would also take a blank or a sign before a single digit, such as " f" or "+5";
    // testing both characters with isxdigit rules these out. The width of 2 keeps sscanf from
    // running into the next byte's digits.
    if (std::sscanf(strHex.c_str() + 2 * i, "%2x", &v) != 1 || !std::isxdigit(strHex[2 * i]) ||
        !std::isxdigit(strHex[2 * i + 1]))
      return false;
    key[i] = static_cast<uint8_t>(v);
  }
  return true;
}

constexpr int kExitFailed = 1;

// Returns the exit code so that a caller can log and leave in one statement, "return Fail(...)".
// It is for things found wrong while working; mistakes in the command line go through UsageError.
int Fail(const std::string& strMessage) {
  LogF(ELogLevel::kError, "veltroy-server: %s", strMessage.c_str());
  return kExitFailed;
}

int UsageError(const std::string& strMessage) { return veltroy::cli::UsageError("veltroy-server", strMessage); }

// pack --objects DIR, after the pack itself was written.
int WriteObjectsCmd(const ReleaseSpec& spec, const std::string& strDir, unsigned nThreads) {
  // The result is an exit code: the pack command returns it from main as it is, while
  // ReleaseSource::Encode takes anything but 0 as a failed load. The cause is logged here, since
  // the caller gets no error text.
  ObjectsSummary sum;
  std::string strError;
  if (!WriteObjects(spec, strDir, veltroy::kDefaultChunkParams, nThreads, sum, strError)) return Fail(strError);
  LogF(ELogLevel::kInfo,
       "veltroy-server: objects in %s: %llu chunk(s) of %llu file(s), %llu new (%llu bytes), "
       "indexes %llu bytes",
       strDir.c_str(), static_cast<unsigned long long>(sum.nChunks), static_cast<unsigned long long>(sum.nFiles),
       static_cast<unsigned long long>(sum.nChunksWritten), static_cast<unsigned long long>(sum.nBytesWritten),
       static_cast<unsigned long long>(sum.nIndexBytes));
  return 0;
}

// "encoding: 120/400 files, 35% of 1.1 GiB" on stderr, every 5 % and at the end.
EncodeProgress ProgressPrinter() {
  // The last percentage printed lives behind a shared_ptr because the callback is copied along
  // with ReleaseOptions; the copies then go on from one value instead of each starting at -1.
  auto pLast = std::make_shared<int>(-1);
  return [pLast](size_t nDone, size_t nFiles, uint64_t nBytesDone, uint64_t nBytes) {
    // Multiplying before dividing keeps the integer result useful: 420 of 1200 bytes gives 42000 /
    // 1200 = 35, where 420 / 1200 would give 0. A release without any bytes counts as 100 % and
    // avoids a division by zero.
    const int nPercent = nBytes ? static_cast<int>(100 * nBytesDone / nBytes) : 100;
    // Percentages are compared in steps of five: after 35 was printed, 36 to 39 also divide to 7
    // and are skipped, and 40 prints again. The call for the last file prints in any case.
    if (nPercent / 5 == *pLast / 5 && nDone != nFiles) return;
    *pLast = nPercent;
    LogF(ELogLevel::kInfo, "veltroy-server: encoding: %zu/%zu files, %d%% of %.1f MiB", nDone, nFiles, nPercent,
         static_cast<double>(nBytes) / (1024.0 * 1024.0));
  };
}

// Where the release comes from; Load builds it (at start and on SIGHUP).
struct ReleaseSource {
  // An empty string means the option was not given. Encode looks at strPack first; without it,
  // LoadSpec takes strFiles if set and strManifest otherwise.
  std::string strFiles, strManifest, strPack, strCache;
  // nGroup is also the group of each entry in managedDirs, with a manifest as well as with a
  // scanned tree.
  uint32_t nGroup = 0, nProduct = 0;
  std::vector<std::string> managedDirs;
  std::vector<std::string> mirrors;
  std::string strObjects;  // written by the quick form at each load
  ReleaseOptions ro;
  SigningArgs signing;
  bool bServeExpired = false;
  std::shared_ptr<CExpiryWatch> pWatch;  // null for the pack command

  // A release is served only while its signature and certificate last.
  std::shared_ptr<const CRelease> Checked(std::shared_ptr<const CRelease> p, std::string& strError) const {
    // A null p, from an encoding that failed, passes through with its error text untouched. A
    // release refused for its times becomes null too, so callers have a single failure to test
    // for.
    if (p && !CheckReleaseTimes(*p, bServeExpired, pWatch.get(), strError)) return nullptr;
    return p;
  }

  // Reads the release's description without encoding it. Directories and mirror records are
  // appended, so the caller hands in an empty spec; one that was already filled would get them
  // twice.
  bool LoadSpec(ReleaseSpec& spec, std::string& strError) const {
    if (!strFiles.empty()) {
      std::vector<std::string> warnings;
      if (!ScanTree(strFiles, nGroup, nProduct, spec, warnings, strError)) return false;
      for (const auto& w : warnings) LogF(ELogLevel::kWarning, "veltroy-server: warning: %s", w.c_str());
    } else if (!LoadManifest(strManifest, spec, strError)) {
      return false;
    }
    for (const auto& d : managedDirs) spec.dirs.push_back({nGroup, d});
    // Each mirror becomes one extra record, in command-line order, which is the order installers
    // try them in. A mirror that cannot be made into a record fails the whole load.
    for (const auto& m : mirrors) {
      std::vector<uint8_t> record;
      if (!MirrorRecord(m, record, strError)) return false;
      spec.extras.push_back(std::move(record));
    }
    // The check comes last so that it also covers the directories and mirror records added above,
    // not just what the tree or manifest gave.
    return CheckReleaseSpec(spec, strError);
  }

  // The ReleaseSpec is passed in when the caller already read and checked it.
  std::shared_ptr<const CRelease> Load(const ReleaseSpec* pSpec, std::string& strError) const {
    // With a null pSpec the tree or manifest is read and signed again, as a reload needs. A
    // non-null one must belong to the signing already in ro, because Encode then signs nothing.
    return Checked(Encode(pSpec, strError), strError);
  }
  std::shared_ptr<const CRelease> Encode(const ReleaseSpec* pSpec, std::string& strError) const {
    // A served pack is opened as it stands: pSpec is ignored, nothing is scanned or signed, and no
    // objects are written.
    if (!strPack.empty()) return CPackReader::Open(strPack, ReleaseCipher(ro), ro.nThreads, strError, ro.pObjects);
    ReleaseSpec spec;
    // Signing writes into the options, so a reload works on a copy and leaves ro as main set it
    // up. With a pSpec the copy is used unchanged.
    ReleaseOptions opts = ro;  // signed as main() did on the first load
    if (pSpec) {
      spec = *pSpec;
    } else if (!LoadSpec(spec, strError)) {
      return nullptr;
    } else if (!ApplySigning(signing, spec, opts, strError)) {
      // A reload signs anew: the key file, the files' serial and the
      // signature's lifetime as they are now.
      return nullptr;
    }
    // The objects are written before the pack is built, so a release is handed back only once the
    // chunks it names are in the directory. If that fails, the load fails and any cache keeps its
    // old content.
    if (!strObjects.empty() && WriteObjectsCmd(spec, strObjects, opts.nThreads) != 0) {
      strError = "the objects could not be written into " + strObjects;
      return nullptr;
    }
    if (strCache.empty()) return BuildTemporaryPack(spec, opts, strError);
    // The cache is a pack of this release; used as it is when nothing changed.
    const auto digest = ReleaseSourceDigest(spec, opts);
    // The digest stored in the cache is compared before the pack is opened. Encoding is skipped
    // only when the digest can be read, equals that of the present sources and options, and the
    // pack then opens.
    std::array<uint8_t, 32> cached{};
    if (CPackReader::SourceDigest(strCache, cached) && cached == digest) {
      // The cache has its own error text because a cache that does not open is no failure of the
      // load: the reason is logged and the release is encoded anew, with strError left for what
      // goes wrong after that.
      std::string strCacheError;
      if (auto p = CPackReader::Open(strCache, ReleaseCipher(ro), ro.nThreads, strCacheError, ro.pObjects)) {
        LogF(ELogLevel::kInfo, "veltroy-server: files unchanged, serving the cache %s", strCache.c_str());
        return p;
      }
      LogF(ELogLevel::kInfo, "veltroy-server: the cache is not usable (%s); encoding again", strCacheError.c_str());
    }
    // The digest goes into the pack so that the next load can compare against it. The temporary
    // pack and the pack command pass an empty one instead.
    if (!WritePack(spec, opts, strCache, digest, strError)) return nullptr;
    return CPackReader::Open(strCache, ReleaseCipher(opts), opts.nThreads, strError, opts.pObjects);
  }
};

// SIGHUP reads the --config file again for what can change while serving:
// --max-connections, --idle-timeout, --keepalive, --handshake-timeout,
// --grace and --log-level (the release is reloaded after them). Options on
// the command line keep their values.
OptionsLoader LiveOptionsReloader(int argc, char** argv, LiveOptions initial, std::string strInitialLevel) {
  // Everything the returned function needs is worked out now and captured by value, since it is
  // called long after this function has returned.
  const std::string strConfig = veltroy::cli::ConfigFileOf(argc, argv);
  std::vector<std::string> given;
  for (const char* psz :
       {"--max-connections", "--idle-timeout", "--keepalive", "--handshake-timeout", "--grace", "--log-level"})
    if (veltroy::cli::GivenOnCommandLine(argc, argv, psz)) given.emplace_back(psz);
  return [strConfig, given, initial, strInitialLevel](LiveOptions& live, std::string& strError) {
    // Each reload starts from the values of the first start, not from those of the previous
    // reload. If the server started with a grace of 30, a reload read 60 and the line was then
    // deleted from the file, the next reload gives 30 again.
    live = initial;
    if (strConfig.empty()) return true;  // nothing to read again
    std::string strLevel = strInitialLevel;
    CLI::App app;
    // An option given on the command line is not registered here, so the file cannot change it.
    // The others are bound to live and strLevel by reference and keep their starting value when
    // the file does not name them.
    auto add = [&](const char* pszName, auto& value) {
      if (std::find(given.begin(), given.end(), pszName) == given.end()) app.add_option(pszName, value);
    };
    add("--max-connections", live.nMaxConnections);
    add("--idle-timeout", live.nIdleTimeoutSec);
    add("--keepalive", live.nKeepAliveSec);
    add("--handshake-timeout", live.nHandshakeTimeoutSec);
    add("--grace", live.nGraceSec);
    add("--log-level", strLevel);
    if (!veltroy::cli::ReparseConfig(app, strConfig, strError)) return false;
    ELogLevel level = ELogLevel::kInfo;
    // The options registered above carry none of the checks main attaches to its own, so the
    // level's name and the positive values are tested by hand.
    if (!ParseLogLevel(strLevel, level)) {
      strError = "log-level \"" + strLevel + "\" is not error, warning, info or debug";
      return false;
    }
    // The keep-alive interval and the grace period are left out because 0 is allowed for them; a
    // keep-alive of 0 means that no such frames are sent.
    if (live.nMaxConnections == 0 || live.nIdleTimeoutSec == 0 || live.nHandshakeTimeoutSec == 0) {
      strError = "max-connections, idle-timeout and handshake-timeout must be positive";
      return false;
    }
    // The log level is global and takes effect at once, so it is set after the last check: a
    // rejected file leaves logging as it was.
    SetLogLevel(level);
    return true;
  };
}

}  // namespace

// Runs in stages: parse, finish the commands that serve nothing, check how options combine, fill
// src and its ReleaseOptions, read and sign the release's description, then either write a pack or
// bind, load and serve. Mistakes that can be found cheaply are thus reported before the long work
// of encoding begins.
int main(int argc, char** argv) {
  CLI::App app{"veltroy-server: serves a product release to installers", "veltroy-server"};
  // At most one subcommand; with none, the program serves.
  app.require_subcommand(0, 1);
  veltroy::cli::Describe(app, "veltroy-server",
                         {{0,
                           "stopped by SIGTERM or SIGINT, or the pack, manifest, keygen or certify command done (also "
                           "after --help and --version)"},
                          {kExitFailed,
                           "the release, the manifest, a file, a pack, the cipher key or tables file, a signing key, "
                           "the certificate, the release serial or a listen address is wrong, or the release's "
                           "signature or certificate has ended (the message names what and where)"},
                          {veltroy::cli::kExitUsage, "the command line or the --config file was not understood"}});
  app.set_config("--config", "",
                 "read options from FILE (one `option = value` line each, e.g. listen = "
                 "\"0.0.0.0:5210\"); the command line wins")
      ->type_name("FILE");

  ServerOptions so;
  std::vector<std::string> listen, managedDirs;
  uint32_t nGroup = 0, nProduct = 0;
  std::string strFiles, strManifest, strMethod = "auto", strCipherKey, strStatsListen, strStatsDb;
  unsigned nFrameSize = 65535;
  bool bCipher = false;

  app.add_option("--listen", listen, "ADDR:PORT to accept installers on (repeatable; port 0 picks a free one)");
  app.add_option("--group", nGroup, "group id of the release (with --files)");
  app.add_option("--product", nProduct, "product id of the release (with --files)");
  auto* optFiles =
      app.add_option("--files", strFiles, "serve every regular file under DIR")->check(CLI::ExistingDirectory);
  auto* optManifest =
      app.add_option("--manifest", strManifest, "serve the release a manifest describes")->check(CLI::ExistingFile);
  // Together with the exclusions on --pack below, this leaves at most one source of the release
  // after parsing. That none was given is found later, because the subcommands differ in what they
  // need.
  optFiles->excludes(optManifest);
  std::string strPack, strCache;
  auto* optPack = app.add_option("--pack", strPack, "serve a pack written by the pack command")
                      ->check(CLI::ExistingFile)
                      ->excludes(optFiles)
                      ->excludes(optManifest);
  app.add_option("--cache", strCache,
                 "with --files or --manifest: keep the encoding in this pack file; a restart with unchanged files "
                 "serves it at once")
      ->excludes(optPack);
  app.add_option("--managed-dir", managedDirs,
                 "directory text the installer cleans, e.g. $ROOT$\\Plugins\\ (repeatable)");
  app.add_option("--method", strMethod, "file data encoding: auto|stored|lzo|gzip|zlib")
      ->check(CLI::IsMember({"auto", "stored", "lzo", "gzip", "zlib"}));
  app.add_option("--frame-size", nFrameSize, "largest frame sent, header included (28..65535)")
      ->check(CLI::Range(28, 65535));
  app.add_option("--keepalive", so.nKeepAliveSec, "seconds between keep-alive frames on an idle connection (0: none)");
  app.add_flag("--cipher", bCipher, "encipher reply payloads");
  std::string strCipherKeyFile;
  auto* optKey = app.add_option("--cipher-key", strCipherKey,
                                "cipher key as 32 hex digits (default: the build's key; visible to other local "
                                "users in the process list: prefer --cipher-key-file)");
  app.add_option("--cipher-key-file", strCipherKeyFile, "file holding the cipher key as 32 hex digits")
      ->check(CLI::ExistingFile)
      ->excludes(optKey);
  std::string strCipherTables;
  app.add_option("--cipher-tables", strCipherTables,
                 "file with the cipher.subst and cipher.offsets lines of installers built with other cipher tables "
                 "(default: this build's)")
      ->check(CLI::ExistingFile);
  app.add_option("--max-connections", so.nMaxConnections, "connections served at once; more are refused at once")
      ->check(CLI::PositiveNumber);
  app.add_option("--idle-timeout", so.nIdleTimeoutSec, "seconds without requests (or a stalled write) before closing")
      ->check(CLI::PositiveNumber);
  app.add_option("--handshake-timeout", so.nHandshakeTimeoutSec, "seconds for the opening frame to arrive")
      ->check(CLI::PositiveNumber);
  app.add_option("--grace", so.nGraceSec, "seconds running transfers may finish after SIGTERM/SIGINT");
  app.add_option("--threads", so.nThreads, "worker threads (0: one per core, at most 8)");
  app.add_option("--admin-listen", so.strAdminListen,
                 "ADDR:PORT answering /healthz and /metrics over HTTP (default: none; keep it on a private network)");
  app.add_flag("--proxy-protocol", so.bProxyProtocol,
               "every connection opens with a PROXY protocol header (v1 or v2) from a load balancer, naming the "
               "client; connections without one are closed");
  std::string strLogLevel = "info";
  app.add_option("--log-level", strLogLevel, "lowest level logged: error|warning|info|debug")
      ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
  app.add_option("--stats-listen", strStatsListen, "ADDR:PORT of the statistics dispatcher");
  app.add_option("--stats-db", strStatsDb,
                 "reports database of the statistics dispatcher: a SQLite file, or a postgresql:// URI");

  CLI::App* packCmd = app.add_subcommand(
      "pack", "encode a release (--files or --manifest, --method, --frame-size, --cipher...) once into a pack file");
  // Lets options that belong to the main program stand after the subcommand, as in "pack --files
  // DIR --group 1 --product 2 --out FILE". Without it only --out would be known there.
  packCmd->fallthrough();
  std::string strOut;
  packCmd->add_option("--out", strOut, "the pack file to write")->required();
  std::vector<std::string> mirrors;
  bool bChunks = false;
  app.add_flag("--chunks", bChunks, "a chunked release: each file record names its chunk index (implied by --objects)");
  app.add_option("--mirror", mirrors,
                 "base URL of a mirror serving the release's --objects (repeatable, in the order installers try "
                 "them); named in the file list");
  std::string strObjects;
  app.add_option("--objects", strObjects,
                 "the release's chunks and chunk indexes as files named by their SHA-256, for an HTTP mirror or "
                 "CDN: pack and the quick form write them into this directory; every form answers installers' "
                 "object requests from it");

  ReleaseSource src;
  AddSigningOptions(app, src.signing);
  KeygenArgs keygen;
  CLI::App* keygenCmd = AddKeygenCommand(app, keygen);
  CertifyArgs certify;
  CLI::App* certifyCmd = AddCertifyCommand(app, certify);
  app.add_flag("--serve-expired", src.bServeExpired,
               "serve a release whose signature or certificate has ended (every install refuses it)");

  CLI::App* manifestCmd = app.add_subcommand("manifest", "print a manifest for a tree, to edit and serve");
  std::string strScan;
  // The manifest command has its own --group, --product and --managed-dir, with variables of their
  // own, so its required options do not mix with the main program's options of the same names.
  uint32_t nScanGroup = 0, nScanProduct = 0;
  std::vector<std::string> scanDirs;
  manifestCmd->add_option("--scan", strScan, "tree to describe")->required()->check(CLI::ExistingDirectory);
  manifestCmd->add_option("--group", nScanGroup, "group id")->required();
  manifestCmd->add_option("--product", nScanProduct, "product id")->required();
  manifestCmd->add_option("--managed-dir", scanDirs, "managed directory text (repeatable)");

  // A value here means the program is done, for instance after --help or a command line that was
  // not understood; otherwise parsing succeeded and the work goes on.
  if (auto nExit = veltroy::cli::Parse(app, argc, argv)) return *nExit;
  ELogLevel logLevel = ELogLevel::kInfo;
  // The result needs no test, since parsing accepted only the four known names. The level is set
  // before any command runs so that their messages already follow it.
  ParseLogLevel(strLogLevel, logLevel);
  SetLogLevel(logLevel);

  if (keygenCmd->parsed()) return RunKeygen(keygen);
  if (certifyCmd->parsed()) return RunCertify(certify);
  if (manifestCmd->parsed()) {
    ReleaseSpec spec;
    std::vector<std::string> warnings;
    std::string strError;
    if (!ScanTree(strScan, nScanGroup, nScanProduct, spec, warnings, strError)) return Fail(strError);
    for (const auto& w : warnings) LogF(ELogLevel::kWarning, "veltroy-server: warning: %s", w.c_str());
    for (const auto& d : scanDirs) spec.dirs.push_back({nScanGroup, d});
    // Only the manifest itself goes to stdout, so it can be redirected into a file; warnings go to
    // the log.
    std::cout << FormatManifest(spec);
    return 0;
  }

  const bool bPackCmd = packCmd->parsed();
  if (!bPackCmd && listen.empty()) return UsageError("--listen ADDR:PORT is required");
  // This tests the form only and drops the parsed parts; the server gets the strings and binds
  // them later. A mistyped address is so reported as a usage error before any file is read.
  for (const auto& l : listen) {
    std::string strHost;
    uint16_t nPort = 0;
    if (!ParseHostPort(l, strHost, nPort))
      return UsageError("--listen " + l + ": expected ADDR:PORT (for example 127.0.0.1:5210)");
  }
  // The two sides differ exactly when one option is given without the other; both or neither pass.
  if (strStatsListen.empty() != strStatsDb.empty())
    return UsageError("--stats-listen and --stats-db go together (the dispatcher records into the database)");

  src.strFiles = strFiles;
  src.strManifest = strManifest;
  // The pack command always encodes from files, so a --pack given with it is dropped. From here on
  // an empty src.strPack means that the release is built from a tree or a manifest.
  src.strPack = bPackCmd ? std::string() : strPack;
  src.strCache = strCache;
  src.nGroup = nGroup;
  src.nProduct = nProduct;
  src.managedDirs = managedDirs;
  src.mirrors = mirrors;
  // Set only for the quick form, because a non-empty value makes each load write the directory.
  // The pack command writes its objects itself after the pack, and a served pack only answers
  // requests from them.
  if (!bPackCmd) src.strObjects = src.strPack.empty() ? strObjects : std::string();
  std::string strError;
  if (!strFiles.empty()) {
    // Presence is counted rather than the value compared, because 0 is the default and would not
    // tell "not given" from "given as 0".
    if (!app.count("--group") || !app.count("--product")) return UsageError("--files needs --group and --product");
  } else if (strManifest.empty() && src.strPack.empty()) {
    return UsageError(bPackCmd ? "give --files DIR (with --group and --product) or --manifest FILE"
                               : "give --pack FILE, or --files DIR (with --group and --product), or --manifest FILE");
  }
  if (!managedDirs.empty() && !app.count("--group")) return UsageError("--managed-dir needs --group");
  src.signing.bPack = bPackCmd;
  // The pack file this run would write over: --out for the pack command, otherwise the cache,
  // which is empty when there is none.
  src.signing.strReplaces = bPackCmd ? strOut : strCache;
  if (!CheckSigningUsage(src.signing, strError)) return UsageError(strError);
  // These options shape the encoding, which a finished pack already has, so they are refused
  // instead of being ignored. --objects is not among them: it still names the directory that
  // object requests are answered from. --cache was already excluded during parsing.
  if (!src.strPack.empty() &&
      (!managedDirs.empty() || app.count("--method") || app.count("--frame-size") || app.count("--cipher") ||
       app.count("--signing-key") || app.count("--release-serial") || app.count("--valid-for") ||
       app.count("--certificate") || app.count("--force") || app.count("--mirror") || bChunks))
    return UsageError(
        "--pack serves the pack as it was written; --method, --frame-size, --cipher, --managed-dir, --chunks, "
        "--mirror and the signing options belong to the pack command");

  // A reference into src, not a copy: what is set below reaches src.Load and, later, the copy of
  // src that the reloader keeps.
  ReleaseOptions& ro = src.ro;
  ParseMethod(strMethod, ro.method);
  // The range check at parsing, 28 to 65535, means this conversion cannot cut off anything.
  ro.nFrameSize = static_cast<uint16_t>(nFrameSize);
  ro.bCipher = bCipher;
  ro.bChunks = bChunks || !strObjects.empty();
  // Only the quick form creates the directory, and only its last path component; one that exists
  // already (EEXIST) is accepted. With --pack nothing is created here.
  if (!strObjects.empty() && !bPackCmd) {
    // The quick form writes the directory at each load; it is opened once
    // here to answer object requests from.
    if (src.strPack.empty() && ::mkdir(strObjects.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail("--objects " + strObjects + ": cannot create the directory (" + std::strerror(errno) + ")");
    std::string strObjError;
    ro.pObjects = CObjectStore::Open(strObjects, strObjError);
    if (!ro.pObjects) return Fail(strObjError);
  }
  // The build's key is the default; a key from the command line or from a file overwrites it
  // below.
  ro.cipherKey = veltroy::GetBuildConstants().cipherKey;
  ro.progress = ProgressPrinter();
  if (!strCipherKeyFile.empty()) {
    // The extraction stops at white space, so a newline at the end of the file does not count
    // towards the 32 digits. A file that cannot be read leaves the string empty and ends in the
    // same message as an empty one.
    std::ifstream in(strCipherKeyFile);
    in >> strCipherKey;
    if (strCipherKey.empty()) return Fail("--cipher-key-file " + strCipherKeyFile + ": no key in the file");
  }
  if (!strCipherKey.empty() && !ParseKey(strCipherKey, ro.cipherKey)) {
    // The same bad key is a usage error when typed as an option, but an ordinary failure when it
    // came from a file, since the command line itself was then right.
    if (strCipherKeyFile.empty()) return UsageError("--cipher-key must be 32 hex digits");
    return Fail("--cipher-key-file " + strCipherKeyFile + ": the key must be 32 hex digits");
  }

  // Starts as a copy of the build's tables, which stay in use unless --cipher-tables names a file.
  veltroy::CipherTables tables = veltroy::GetBuildConstants().cipherTables;
  if (!strCipherTables.empty() && !LoadCipherTablesFile(strCipherTables, tables, strError)) return Fail(strError);
  ro.pCipherTables = veltroy::MakeCipherTables(tables);
  if (!ro.pCipherTables) return Fail("the cipher tables of this build are not a permutation; rebuild it");

  // A SIGHUP while the release is first loaded is not a reason to die; the
  // server's own handler (reload) takes over once it serves.
  std::signal(SIGHUP, SIG_IGN);

  // Everything that needs no file content is checked before listening.
  ReleaseSpec spec;
  // The spec read here is handed to the first load further down, so the tree or manifest is not
  // read a second time at start.
  if (src.strPack.empty() && !src.LoadSpec(spec, strError)) return Fail(strError);
  // Signing writes into ro, which is src.ro, and Encode then uses it unchanged for the first load.
  // A served pack skips both steps.
  if (src.strPack.empty() && (!ResolveSerial(src.signing, ReleaseCipher(ro), ro.nThreads, strError) ||
                              !ApplySigning(src.signing, spec, ro, strError)))
    return Fail(strError);
  // A release whose times would have it refused is turned away here, before the time is spent on
  // encoding it. The pack command serves nothing and is not held to this.
  if (!bPackCmd && !CheckPlannedExpiry(ro, src.bServeExpired, strError)) return Fail(strError);

  if (bPackCmd) {
    const auto tStart = std::chrono::steady_clock::now();
    if (!WritePack(spec, ro, strOut, {}, strError)) return Fail(strError);
    const double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    LogF(ELogLevel::kInfo, "veltroy-server: wrote %s: %zu file(s) in %.1f s", strOut.c_str(), spec.files.size(), dSec);
    // The objects come after the pack, so a failure here gives exit code 1 although the pack file
    // has been written.
    if (!strObjects.empty()) return WriteObjectsCmd(spec, strObjects, ro.nThreads);
    return 0;
  }

  // A pack is opened (and checked) before listening: a bad pack is never
  // served. Files are encoded after binding, so that a port in use is said
  // at once.
  std::shared_ptr<const CRelease> pRelease;
  // Made before the first load, because Checked passes it on. Copies of src, the reloader's
  // included, share this one watch.
  src.pWatch = std::make_shared<CExpiryWatch>();
  if (!src.strPack.empty()) {
    pRelease = src.Load(nullptr, strError);
    if (!pRelease) return Fail(strError);
  }

  // The dispatcher starts first, so that its line precedes the installer
  // listeners' lines on stdout.
#ifdef VELTROY_WITH_STATS
  std::unique_ptr<veltroy::stats::CStatsDispatcher> pStats;
  if (!strStatsListen.empty()) {
    veltroy::stats::DispatcherOptions dopts;
    dopts.strListen = strStatsListen;
    dopts.strDb = strStatsDb;
    pStats = veltroy::stats::CStatsDispatcher::Start(dopts, strError);
    if (!pStats) return Fail("statistics dispatcher: " + strError);
    std::printf("statistics dispatcher on port %u\n", pStats->Port());
    // stdout is fully buffered when it is a pipe or a file; without the flush, a program waiting
    // to read the port could wait until the buffer fills.
    std::fflush(stdout);
  }
#else
  // The options are accepted by every build, so one without the dispatcher has to refuse them here
  // rather than start without statistics.
  if (!strStatsListen.empty()) return Fail("this build has no statistics dispatcher");
#endif

  so.listen = listen;
  so.bServeExpired = src.bServeExpired;
  // pRelease is still null here unless a pack is served. The server can be bound without a
  // release, but gets one through SetRelease before Run is called.
  CServer server(pRelease, so);
  if (!server.Bind(strError)) return Fail(strError);
  if (!pRelease) {
    // Passing the spec tells Encode that it is read, checked and signed already; reloads pass null
    // instead.
    pRelease = src.Load(&spec, strError);
    if (!pRelease) return Fail(strError);
    server.SetRelease(pRelease);
  }
  LogF(ELogLevel::kInfo, "veltroy-server: %zu file(s), %zu bytes encoded, frames of at most %u bytes%s",
       pRelease->FileCount(), pRelease->EncodedBytes(), pRelease->FrameSize(),
       pRelease->ListReply().nCipher ? ", enciphered" : "");
  // Kept here, the first release would live until the program ends even after a reload replaced
  // it, and with it the disk space of an unlinked temporary pack.
  pRelease.reset();  // the server holds it; a reload may replace it
  // The function holds its own copy of src, and the null spec makes each reload read the tree or
  // manifest again, or open the pack file anew.
  server.SetReloader([src](std::string& strErr) { return src.Load(nullptr, strErr); });
  // so holds the values this start came up with, which the reloader falls back to for options the
  // file does not name.
  server.SetOptionsReloader(LiveOptionsReloader(argc, argv, LiveOptionsOf(so), strLogLevel));

  const int rc = server.Run();
#ifdef VELTROY_WITH_STATS
  // The dispatcher outlives Run and is ended before the last log line, so "stopped" is logged once
  // it is gone too. Without --stats-listen the pointer is null and this does nothing.
  pStats.reset();
#endif
  LogF(ELogLevel::kInfo, "veltroy-server: stopped");
  return rc;
}
