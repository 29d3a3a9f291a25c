// Release signing in veltroy-server: keygen, and the signature block of the
// list reply as a client receives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "msg/wire.h"
#include "sign/release_sig.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

// Runs the real server binary and checks the signatures it produces. Commands that end by
// themselves go through RunServer, while a lasting server is a ServerProcess that FetchListBody
// asks for its list. Keygen leaves the private key in a file for the server and returns the public
// key, which the tests pass to VerifyListBody as trusted. That call also takes the current time
// and the lowest acceptable serial.
struct CmdRun {
  // Stays -1 when the command could not be started or was ended by a signal, which keeps it apart
  // from the exit codes 1 and 2.
  int nExit = -1;
  std::string strOut;
};

// Runs the server binary with arguments that need no quoting; stdout captured.
CmdRun RunServer(const std::string& strArgs) {
  // Blocks until the program exits, so it suits keygen and command lines that must be refused; one
  // that starts a server would not return.
  CmdRun r;
  std::FILE* p = ::popen((ServerBinary().string() + " " + strArgs + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) r.strOut += buf;
  const int st = ::pclose(p);
  r.nExit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The public key keygen printed.
sign::PublicKey Keygen(const std::filesystem::path& key, std::string* pPrinted = nullptr) {
  CmdRun r = RunServer("keygen --out " + key.string());
  EXPECT_EQ(r.nExit, 0);
  if (pPrinted) *pPrinted = r.strOut;
  sign::PublicKey pub{};
  // The key is 64 hex digits, two per byte, and the line end makes 65. Only the digits go to
  // ParseHex.
  EXPECT_EQ(r.strOut.size(), 65u) << r.strOut;
  EXPECT_TRUE(sign::ParseHex(r.strOut.substr(0, 64), pub)) << r.strOut;
  return pub;
}

// Connects anew on each call, so the list is the one served at that moment, before or after a
// reload.
std::vector<uint8_t> FetchListBody(uint16_t nPort) {
  RawClient cli(nPort);
  EXPECT_TRUE(cli.Open());
  cli.SendList(0x10001);
  Message m;
  EXPECT_TRUE(cli.ReadMessage(m));
  return m.body;
}

TEST(Signing, KeygenWritesAPrivateKeyOnceAndPrintsThePublicKey) {
  TempDir dir;
  const auto key = dir.Path() / "release.key";
  std::string strPrinted;
  Keygen(key, &strPrinted);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits, and 0600 admits the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::FILE* f = std::fopen(key.c_str(), "r");
  char line[80] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, f));
  std::fclose(f);
  // A second keygen on the same file is refused and leaves the key alone.
  CmdRun again = RunServer("keygen --out " + key.string());
  EXPECT_EQ(again.nExit, 1);
  EXPECT_EQ(again.strOut, "");
  f = std::fopen(key.c_str(), "r");
  char line2[80] = {};
  ASSERT_TRUE(std::fgets(line2, sizeof line2, f));
  std::fclose(f);
  EXPECT_STREQ(line, line2);
  EXPECT_NE(strPrinted, line);  // the public key, not the secret
}

TEST(Signing, ServedListCarriesAValidBlock) {
  TempDir dir;
  dir.Write("tree/Game.exe", Compressible(5000));
  dir.Write("tree/data/b.bin", Random(3000, 3));
  const auto key = dir.Path() / "release.key";
  const sign::PublicKey pub = Keygen(key);
  const std::vector<sign::PublicKey> trusted = {pub};
  const std::vector<std::string> base = {"--listen",      "127.0.0.1:0", "--group", "13",
                                         "--product",     "5356",        "--files", (dir.Path() / "tree").string(),
                                         "--signing-key", key.string()};

  {  // Explicit serial and validity.
    auto args = base;
    args.insert(args.end(), {"--release-serial", "42", "--valid-for", "100"});
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(args, dir.Path() / "a.log")) << srv.Log();
    const uint64_t nNow = static_cast<uint64_t>(std::time(nullptr));
    const std::vector<uint8_t> body = FetchListBody(srv.Port());
    ASSERT_GE(body.size(), wire::kListHeaderSize + 2 * wire::kFileRecordSize);
    const sign::Verdict v = sign::VerifyListBody(body.data(), body.size(), trusted, nNow, 42);
    EXPECT_EQ(v.eResult, sign::EVerdict::kOk);
    EXPECT_EQ(v.nSerial, 42u);
    EXPECT_GE(v.nExpiry, nNow + 95);
    EXPECT_LE(v.nExpiry, nNow + 105);
    EXPECT_EQ(sign::VerifyListBody(body.data(), body.size(), trusted, nNow, 43).eResult, sign::EVerdict::kRolledBack);
    EXPECT_EQ(srv.Log().find(sign::ToHex(pub)), std::string::npos);  // the log names the key by its id
    EXPECT_NE(srv.Log().find(sign::ToHex(sign::KeyIdOf(pub))), std::string::npos) << srv.Log();
  }
  {  // No serial from the files' times: without --release-serial (and no
     // pack it replaces) the server says how to give one.
    ServerProcess srv;
    EXPECT_FALSE(srv.Start(base, dir.Path() / "b.log"));
    EXPECT_EQ(srv.WaitExit(), 1);
    EXPECT_NE(srv.Log().find("give --release-serial N (1 for the product's first signed release"), std::string::npos)
        << srv.Log();
  }
}

TEST(Signing, RefusesBadSigningOptions) {
  TempDir dir;
  dir.Write("tree/a.txt", "a");
  const auto bad = dir.Write("bad.key", "not a key\n");
  const std::string strTree = (dir.Path() / "tree").string();
  const std::string strBase = "--listen 127.0.0.1:0 --group 13 --product 5356 --files " + strTree;
  // Code 1 stands for a proper command line with an unusable key file, code 2 below for options
  // that do not go together.
  EXPECT_EQ(RunServer(strBase + " --signing-key " + bad.string()).nExit, 1);
  // Options that need --signing-key: a command line not understood.
  EXPECT_EQ(RunServer(strBase + " --release-serial 5").nExit, 2);
  EXPECT_EQ(RunServer(strBase + " --valid-for 5").nExit, 2);
  EXPECT_NE(RunServer("keygen --out " + (dir.Path() / "no/such/dir/k").string()).nExit, 0);
}

// Root keys certify, release keys sign, and neither is taken for the other;
// certify refuses what would make a useless or misleading certificate.
TEST(Signing, RootAndReleaseKeysKeepToTheirJobs) {
  TempDir dir;
  dir.Write("tree/a.txt", "a");
  const auto rel = dir.Path() / "release.key", root = dir.Path() / "root.key";
  const std::string strPub = sign::ToHex(Keygen(rel));
  const auto rel2 = dir.Path() / "release2.key";
  Keygen(rel2);
  CmdRun r = RunServer("keygen --root --out " + root.string());
  ASSERT_EQ(r.nExit, 0);
  EXPECT_EQ(r.strOut.size(), 65u) << r.strOut;  // 64 hex digits, as for a release key
  std::FILE* f = std::fopen(root.c_str(), "r");
  char line[80] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, f));
  std::fclose(f);
  EXPECT_EQ(std::string(line, 5), "root:");
  const std::string strPack = "pack --group 13 --product 5356 --files " + (dir.Path() / "tree").string() + " --out " +
                              (dir.Path() / "p.pack").string() + " --release-serial 1 --signing-key ";
  const std::string strCertify = "certify --release-key-pub " + strPub + " --product 5356 --serial 1 --out ";
  const auto cert = dir.Path() / "ok.cert";
  const struct {
    const char* pszName;
    std::string strArgs;
    int nExit;
  } cases[] = {
      {"a root key signs no list", strPack + root.string(), 1},
      {"a release key certifies nothing",
       strCertify + (dir.Path() / "c1").string() + " --valid-for 3600 --root-key " + rel.string(), 1},
      {"a certificate for less than an hour",
       strCertify + (dir.Path() / "c2").string() + " --valid-for 3599 --root-key " + root.string(), 1},
      {"product 0",
       "certify --release-key-pub " + strPub + " --product 0 --serial 1 --valid-for 3600 --out " +
           (dir.Path() / "c3").string() + " --root-key " + root.string(),
       1},
      {"a public key of 63 digits",
       "certify --release-key-pub " + strPub.substr(1) + " --product 5356 --serial 1 --valid-for 3600 --out " +
           (dir.Path() / "c4").string() + " --root-key " + root.string(),
       1},
      {"a good certificate", strCertify + cert.string() + " --valid-for 3600 --root-key " + root.string(), 0},
      {"never overwritten", strCertify + cert.string() + " --valid-for 3600 --root-key " + root.string(), 1},
      {"the pack takes it", strPack + rel.string() + " --certificate " + cert.string(), 0},
      {"a certificate of another key", strPack + rel2.string() + " --certificate " + cert.string(), 1},
      {"a certificate without a key", strPack.substr(0, strPack.size() - 15) + " --certificate " + cert.string(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(RunServer(c.strArgs).nExit, c.nExit) << c.strArgs;
  }
  for (const char* psz : {"c1", "c2", "c3", "c4"}) EXPECT_FALSE(std::filesystem::exists(dir.Path() / psz)) << psz;
}

// The pack command signs as the tree server does; a pack is served as it was
// signed; a reload signs anew (same serial, a fresh lifetime).
TEST(Signing, PacksAreSignedWhenWrittenAndAReloadSignsAnew) {
  TempDir dir;
  dir.Write("tree/Game.exe", Compressible(5000));
  const auto key = dir.Path() / "release.key";
  const std::vector<sign::PublicKey> trusted = {Keygen(key)};
  const std::string strTree = (dir.Path() / "tree").string();
  const auto pack = dir.Path() / "release.pack";
  {
    ServerProcess p;
    p.Start({"pack", "--group", "13", "--product", "5356", "--files", strTree, "--out", pack.string(), "--signing-key",
             key.string(), "--release-serial", "7"},
            dir.Path() / "pack.log");
    ASSERT_EQ(p.WaitExit(), 0) << p.Log();
  }
  {
    ServerProcess srv;
    ASSERT_TRUE(srv.Start({"--listen", "127.0.0.1:0", "--pack", pack.string()}, dir.Path() / "a.log")) << srv.Log();
    const std::vector<uint8_t> body = FetchListBody(srv.Port());
    const sign::Verdict v = sign::VerifyListBody(body.data(), body.size(), trusted, 0, 0);
    EXPECT_EQ(v.eResult, sign::EVerdict::kOk);
    EXPECT_EQ(v.nSerial, 7u);
  }
  // Signing belongs to the pack command.
  EXPECT_EQ(RunServer("--listen 127.0.0.1:0 --pack " + pack.string() + " --signing-key " + key.string()).nExit, 2);

  // A lifetime of a day: said at start and at the reload, which signs anew
  // with the same serial.
  ServerProcess srv;
  ASSERT_TRUE(srv.Start({"--listen", "127.0.0.1:0", "--group", "13", "--product", "5356", "--files", strTree,
                         "--signing-key", key.string(), "--release-serial", "9", "--valid-for", "86400"},
                        dir.Path() / "b.log"))
      << srv.Log();
  std::vector<uint8_t> body = FetchListBody(srv.Port());
  const sign::Verdict first = sign::VerifyListBody(body.data(), body.size(), trusted, 0, 0);
  EXPECT_EQ(first.nSerial, 9u);
  const std::string kEnding = "warning: the file list's signature ends in 24 hour(s)";
  EXPECT_NE(srv.Log().find(kEnding), std::string::npos) << srv.Log();
  srv.Signal(SIGHUP);
  ASSERT_TRUE(srv.WaitForLog("reload: now serving")) << srv.Log();
  EXPECT_NE(srv.Log().find(kEnding, srv.Log().find(kEnding) + 1), std::string::npos) << srv.Log();
  body = FetchListBody(srv.Port());
  const sign::Verdict v = sign::VerifyListBody(body.data(), body.size(), trusted, 0, 9);
  EXPECT_EQ(v.eResult, sign::EVerdict::kOk);
  EXPECT_EQ(v.nSerial, 9u);
  EXPECT_GE(v.nExpiry, first.nExpiry);
  EXPECT_EQ(srv.Stop(), 0);
}

// A pack without --release-serial counts on from the pack it replaces; a
// lower serial than that pack's, or a lifetime under an hour, is refused
// (the lock-out of every installation that has the higher one) unless forced.
TEST(Signing, PackSerialsCountOnAndNeverGoBackWithoutForce) {
  TempDir dir;
  dir.Write("tree/Game.exe", Compressible(5000));
  const auto key = dir.Path() / "release.key";
  const std::vector<sign::PublicKey> trusted = {Keygen(key)};
  const auto pack = dir.Path() / "release.pack";
  const std::string strPack = "pack --group 13 --product 5356 --files " + (dir.Path() / "tree").string() + " --out " +
                              pack.string() + " --signing-key " + key.string();
  auto servedSerial = [&]() -> uint64_t {
    ServerProcess srv;
    EXPECT_TRUE(srv.Start({"--listen", "127.0.0.1:0", "--pack", pack.string()}, dir.Path() / "s.log")) << srv.Log();
    const std::vector<uint8_t> body = FetchListBody(srv.Port());
    const sign::Verdict v = sign::VerifyListBody(body.data(), body.size(), trusted, 0, 0);
    EXPECT_EQ(v.eResult, sign::EVerdict::kOk);
    return v.nSerial;
  };
  const struct {
    const char* pszArgs;
    int nExit;
    uint64_t nServed;  // the serial of the pack afterwards (0: no pack)
  } steps[] = {
      {"", 1, 0},  // no pack to count on from: says how to give a serial
      {" --release-serial 1799117991", 0, 1799117991},
      {"", 0, 1799117992},                     // counts on
      {" --release-serial 3", 1, 1799117992},  // the lock-out, refused; the old pack stays
      {" --release-serial 3 --valid-for 3599", 2, 1799117992},
      {" --release-serial 3 --force", 0, 3},
      {" --release-serial 3", 0, 3},  // the same serial again: a repair
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.pszArgs);
    EXPECT_EQ(RunServer(strPack + s.pszArgs).nExit, s.nExit);
    EXPECT_EQ(std::filesystem::exists(pack), s.nServed != 0);
    if (s.nServed) {
      EXPECT_EQ(servedSerial(), s.nServed);
    }
  }
}

// A list that ended is not served without --serve-expired.
TEST(Signing, AnExpiredListStopsTheStartUnlessServedExpired) {
  TempDir dir;
  dir.Write("tree/Game.exe", Compressible(500));
  const auto key = dir.Path() / "release.key";
  Keygen(key);
  std::vector<std::string> args = {"--listen",         "127.0.0.1:0",
                                   "--group",          "13",
                                   "--product",        "5356",
                                   "--files",          (dir.Path() / "tree").string(),
                                   "--signing-key",    key.string(),
                                   "--release-serial", "1",
                                   "--valid-for",      "0"};
  {
    ServerProcess srv;
    EXPECT_FALSE(srv.Start(args, dir.Path() / "a.log"));
    EXPECT_EQ(srv.WaitExit(), 1);
    EXPECT_NE(srv.Log().find("the file list's signature ended at"), std::string::npos) << srv.Log();
    EXPECT_NE(srv.Log().find("--serve-expired"), std::string::npos) << srv.Log();
  }
  args.push_back("--serve-expired");
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(args, dir.Path() / "b.log")) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog("warning: serving it expired")) << srv.Log();
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace veltroy::test
