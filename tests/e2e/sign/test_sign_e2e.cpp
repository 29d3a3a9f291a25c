// Signed releases end to end: veltroy-server signs the list with the test
// keys, the installer built with trust.public-key installs or refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "install/ini_file.h"
#include "install_e2e_support.h"
#include "sign/release_sig.h"
#include "support/temp_home.h"

namespace veltroy::e2e {
namespace {

namespace fs = std::filesystem;

// The "game" is a shell script that leaves started.txt beside itself, whatever the working
// directory, so a test can see that the installed program was run.
const std::string kMain = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n";

// Forwards one installer connection to the server at nTarget, changing the
// first byte of needle on its way from the server to the installer.
class CTamperProxy {
 public:
  CTamperProxy(uint16_t nTarget, std::string strNeedle) : m_nTarget(nTarget), m_strNeedle(std::move(strNeedle)) {}
  // The thread polls m_listen, so it is told to stop and joined before the socket is closed. Its
  // polls last at most 200 ms, which bounds the wait for it to see the flag. Both checks cover a
  // proxy that was never started or whose Start failed.
  ~CTamperProxy() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
  }
  // Takes the port the installer connects to, so the real server must listen on another one. The
  // socket is already listening when the thread starts: an installer run after a true return can
  // connect at once.
  bool Start() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(kInstallPort);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 4) != 0) return false;
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  // Lets a test tell a refusal caused by the changed byte from one where the needle never came by.
  bool Tampered() const { return m_bTampered; }

 private:
  static sockaddr_in Loopback(uint16_t nPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(nPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Waits in slices of 200 ms so that m_bStop is noticed even if nobody ever connects. False means
  // stop or a failed poll.
  bool Wait(int fd) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, 200);
      if (n > 0) return true;
      if (n < 0 || m_bStop) return false;
    }
  }
  // Serves a single connection and copies both directions until one side ends, a write falls short
  // or the proxy is stopped. Closing both sockets at the end passes the hang-up on to the other
  // side.
  void Run() {
    if (!Wait(m_listen)) return;
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(m_nTarget);
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string pending;  // server bytes held back while they may start the needle
    while (!m_bStop) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 200) < 0) break;
      char buf[16384];
      // POLLHUP counts as readable: the read then returns 0 for a closed peer and ends the loop.
      if (p[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || ::write(server, buf, static_cast<size_t>(n)) != n) break;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nKeep = 0;
        if (!m_bTampered) {
          // The search runs over the held tail plus the new bytes, so a needle split between two
          // reads is still found.
          const size_t at = pending.find(m_strNeedle);
          if (at != std::string::npos) {
            // Flips the letter's case: 'r' (0x72) becomes 'R' (0x52). The length stays the same,
            // so the messages around it still parse and only the content is wrong.
            pending[at] ^= 0x20;
            m_bTampered = true;
          } else {
            // Only a tail that may begin the needle waits for the next read.
            for (nKeep = std::min(pending.size(), m_strNeedle.size() - 1); nKeep > 0; --nKeep)
              if (pending.compare(pending.size() - nKeep, nKeep, m_strNeedle, 0, nKeep) == 0) break;
          }
        }
        // With the needle "release two" and pending "levels of rel", nKeep is 3: ten bytes go out
        // and "rel" waits. At most ten bytes, one less than the needle, are ever held. Once a byte
        // was changed nKeep stays 0 and everything passes straight through.
        const size_t nSend = pending.size() - nKeep;
        if (::write(client, pending.data(), nSend) != static_cast<ssize_t>(nSend)) break;
        pending.erase(0, nSend);
      }
    }
    ::close(client);
    ::close(server);
  }

  // Target and needle are set before the thread starts and do not change afterwards, so they need
  // no lock; the two flags cross between the threads and are atomic.
  uint16_t m_nTarget;
  std::string m_strNeedle;
  int m_listen = -1;
  std::thread m_thread;
  std::atomic<bool> m_bStop{false}, m_bTampered{false};
};

// Each test gets its own home with a release tree, an install directory and copies of the keys.
// The usual round is StartServer, Install, a look at the exit status and the installed files, then
// m_server->Stop() to free the fixed port for the next server.
class SignE2E : public ::testing::Test {
 protected:
  // Without the two display variables the installer finds no X11 or Wayland display; the tests
  // read its messages from stderr.
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    m_release = m_home.Under("release");
    m_inst = m_home.Under("inst");
    WriteFile(m_release + "/Tremark.exe", kMain);
    WriteFile(m_release + "/data/levels.dat", "levels of release one\n");
    // A key file as keygen leaves it: private to its owner.
    for (const char* k : {"release", "rotated", "other", "root1", "root2", "root3"}) {
      const std::string strTo = m_home.Under(std::string(k) + ".key");
      // A copy, so that the change of mode does not touch the shared key files. The mode is
      // replaced as a whole and becomes 0600.
      fs::copy_file(std::string(VELTROY_SIGN_KEYS) + "/" + k + ".key", strTo);
      fs::permissions(strTo, fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  // veltroy-server on nPort (0: a free one); returns the port it took.
  uint16_t StartServer(const std::vector<std::string>& extra, uint16_t nPort = kInstallPort) {
    std::vector<std::string> more = {"--managed-dir", "$ROOT$\\"};
    more.insert(more.end(), extra.begin(), extra.end());
    const auto args = ServerArgs(nPort, m_release, m_home.Under("stats.db"), more);
    m_server = std::make_unique<CChild>();
    EXPECT_TRUE(m_server->Start(args, {"listening on", "statistics dispatcher"}, 20000)) << m_server->Output();
    const std::string& out = m_server->Output();
    const size_t at = out.find("127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(out.substr(at + 10)));
  }
  // strKey is the bare name of a key that SetUp copied, such as "rotated". An unsigned server is
  // had by passing no options at all.
  std::vector<std::string> Signed(const std::string& strKey, const std::string& strSerial) {
    return {"--signing-key", m_home.Under(strKey + ".key"), "--release-serial", strSerial};
  }
  RunResult Install() {
    return RunProcess({BuildDir() + "/bin/veltroy-setup-e2e-signed", "--silent", "--dir", m_inst}, 90000);
  }
  // Every file of the install directory with its content.
  std::map<std::string, std::string> Snapshot() const {
    // Keyed by relative path and sorted, so two snapshots compare equal whatever order the
    // directory was walked in. An unreadable file still gets an entry, "?". Directories themselves
    // are not recorded.
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(m_inst))
      if (e.is_regular_file()) m[fs::relative(e.path(), m_inst).string()] = ReadFile(e.path().string()).value_or("?");
    return m;
  }
  // "none" stands for a missing entry, so it cannot be mistaken for a serial.
  std::string InstalledSerial() const {
    return ReadIniValue(m_inst + "/setupinfo.ini", "setup", "ReleaseSerial", "none");
  }
  // A first install of serial 10, then a changed release on the server side.
  void InstallSerial10() {
    StartServer(Signed("release", "10"));
    RunResult r = Install();
    ASSERT_EQ(r.nExit, 0) << r.strStderr;
    ASSERT_EQ(InstalledSerial(), "10");
    // The server is stopped before its tree changes, which also frees the port. One file changes
    // and one is added, so an update that went through by mistake would show in a snapshot.
    m_server->Stop();
    WriteFile(m_release + "/data/levels.dat", "levels of release two\n");
    WriteFile(m_release + "/new.txt", "new\n");
  }

  test::TempHome m_home;
  std::string m_release, m_inst;
  // Declared after m_home and so destroyed before it: the server uses paths under that directory.
  std::unique_ptr<CChild> m_server;
};

TEST_F(SignE2E, SignedReleaseInstallsAndARotatedKeyUpdatesIt) {
  InstallSerial10();
  EXPECT_EQ(ReadFile(m_inst + "/data/levels.dat"), "levels of release one\n");
  // The installed program runs as a process of its own, so its file may appear only after the
  // installer has returned.
  EXPECT_TRUE(WaitForFile(m_inst + "/started.txt", 20000));
  // The second trusted key signs the next release.
  StartServer(Signed("rotated", "11"));
  RunResult r = Install();
  ASSERT_EQ(r.nExit, 0) << r.strStderr;
  EXPECT_EQ(ReadFile(m_inst + "/data/levels.dat"), "levels of release two\n");
  EXPECT_EQ(ReadFile(m_inst + "/new.txt"), "new\n");
  EXPECT_EQ(InstalledSerial(), "11");
}

TEST_F(SignE2E, RefusedReleasesLeaveTheInstallationAsItWas) {
  InstallSerial10();
  // One snapshot serves all the cases, since none of them may change anything.
  const auto before = Snapshot();
  struct Case {
    const char* pszName;
    std::vector<std::string> args;
    std::string strBox;
  };
  // Each case breaks a single rule. The wrong key and the expired list carry serial 11, above the
  // installed 10, so an old serial cannot be the reason for the refusal. The expired one needs
  // --serve-expired, without which the server would not start.
  const Case cases[] = {
      {"unsigned", {}, "服务器发来的文件列表没有签名，无法确认其来源，安装已停止。"},
      {"other key", Signed("other", "11"), "服务器发来的文件列表不是用受信任的密钥签名的，安装已停止。"},
      {"serial 9 after 10", Signed("release", "9"), "服务器提供的版本(9)比已安装的版本(10)旧，安装已停止。"},
      {"expired",
       {"--signing-key", m_home.Under("release.key"), "--release-serial", "11", "--valid-for", "0", "--serve-expired"},
       "服务器发来的文件列表签名已过期，请检查本机的日期和时间，或稍后再试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    StartServer(c.args);
    RunResult r = Install();
    EXPECT_EQ(r.nExit, 1) << r.strStderr;
    // The box text is looked for with its error prefix, anywhere in stderr, so other output around
    // it does no harm.
    EXPECT_NE(r.strStderr.find("[错误] " + c.strBox), std::string::npos) << r.strStderr;
    EXPECT_EQ(Snapshot(), before);
    m_server->Stop();
  }
}

TEST_F(SignE2E, AByteChangedInTransitIsRefused) {
  InstallSerial10();
  const auto before = Snapshot();
  // Stored data, so that the file's bytes cross the proxy as they are.
  const uint16_t nPort =
      StartServer({"--signing-key", m_home.Under("release.key"), "--release-serial", "11", "--method", "stored"}, 0);
  // The server had to take a free port because the proxy needs kInstallPort; 0 would mean that no
  // port was found in its output.
  ASSERT_NE(nPort, 0);
  // These words stand in the new levels.dat, which arrives as "levels of Release two" and no
  // longer matches what was signed.
  CTamperProxy proxy(nPort, "release two");
  ASSERT_TRUE(proxy.Start());
  RunResult r = Install();
  EXPECT_TRUE(proxy.Tampered());
  EXPECT_EQ(r.nExit, 1) << r.strStderr;
  EXPECT_NE(r.strStderr.find("校验失败，可能在传输中被篡改，安装已停止。"), std::string::npos) << r.strStderr;
  EXPECT_NE(r.strStderr.find("levels.dat"), std::string::npos) << r.strStderr;
  EXPECT_EQ(Snapshot(), before);
}

// Release keys certified by root keys: the installer built with three roots
// (two must sign) takes packs of a release key the roots certified for its
// product, and nothing else; rotating the release key needs no new installer.
class RootsE2E : public SignE2E {
 protected:
  // The public key of keys/NAME.key, as keygen printed it.
  std::string PublicOf(const std::string& strKey) const {
    // The first 64 characters of a release key file are the seed in hex. A root key file begins
    // with "root:", so this works for release keys only.
    const auto text = ReadFile(std::string(VELTROY_SIGN_KEYS) + "/" + strKey + ".key").value_or("");
    std::array<uint8_t, sign::kSeedSize> seed{};
    EXPECT_TRUE(sign::ParseHex(text.substr(0, 64), seed)) << strKey;
    auto key = sign::CSigningKey::FromSeed(seed);
    return key ? sign::ToHex(key->Public()) : "";
  }
  // certify: the release key, the roots that sign, the serial, the product
  // and the lifetime.
  std::string Certify(const std::string& strKey, const std::vector<std::string>& roots, int nSerial,
                      const std::string& strProduct = "5356", const std::string& strValidFor = "864000") {
    // A new name for each certificate (cert1, cert2, ...), because certify does not overwrite an
    // existing file.
    const std::string strOut = m_home.Under("cert" + std::to_string(++m_nCerts));
    std::vector<std::string> args = {
        Server(),    "certify",  "--release-key-pub", PublicOf(strKey), "--serial", std::to_string(nSerial),
        "--product", strProduct, "--valid-for",       strValidFor,      "--out",    strOut};
    // One --root-key for each entry, repeats included; the case of a root given twice depends on
    // that.
    for (const auto& r : roots) args.insert(args.end(), {"--root-key", m_home.Under(r + ".key")});
    // certify refuses a lifetime under an hour, so the certificate that is expired from the start
    // has to be asked for explicitly.
    if (strValidFor == "0") args.push_back("--short-lived");
    const RunResult r = RunProcess(args, 20000);
    EXPECT_EQ(r.nExit, 0) << r.strStderr;
    return strOut;
  }
  // pack of the release tree, then a server of that pack.
  void ServePack(const std::vector<std::string>& signing, const std::vector<std::string>& serve = {}) {
    const std::string strPack = m_home.Under("release.pack");
    // pack refuses a serial lower than that of the pack it replaces. With the old file gone,
    // serial 9 can be packed after 12, and it is left to the installer to refuse it.
    std::filesystem::remove(strPack);
    std::vector<std::string> args = {Server(),  "pack",    "--group", "13",    "--product",     "5356",
                                     "--files", m_release, "--out",   strPack, "--managed-dir", "$ROOT$\\"};
    args.insert(args.end(), signing.begin(), signing.end());
    const RunResult r = RunProcess(args, 60000);
    ASSERT_EQ(r.nExit, 0) << r.strStderr;
    // The signing options went to pack alone: a server of a finished pack does not accept
    // --signing-key and serves the signature the pack was written with.
    args = {Server(), "--listen", "127.0.0.1:" + std::to_string(kInstallPort), "--pack", strPack};
    args.insert(args.end(), serve.begin(), serve.end());
    m_server = std::make_unique<CChild>();
    ASSERT_TRUE(m_server->Start(args, {"listening on"}, 20000)) << m_server->Output();
  }
  std::vector<std::string> Signing(const std::string& strKey, int nSerial, const std::string& strCert) {
    std::vector<std::string> v = {"--signing-key", m_home.Under(strKey + ".key"), "--release-serial",
                                  std::to_string(nSerial)};
    // An empty strCert leaves the option out, which gives a signed pack without a certificate.
    if (!strCert.empty()) v.insert(v.end(), {"--certificate", strCert});
    return v;
  }
  // Another installer binary than Install() runs, the one with root keys, on the same install
  // directory.
  RunResult InstallWithRoots() {
    return RunProcess({BuildDir() + "/bin/veltroy-setup-e2e-roots", "--silent", "--dir", m_inst}, 90000);
  }
  // The certificate's serial is kept apart from ReleaseSerial: a newer certificate does not make
  // an older release acceptable, nor the other way round.
  std::string CertSerial() const { return ReadIniValue(m_inst + "/setupinfo.ini", "setup", "CertSerial", "none"); }
  static std::string Server() { return BuildDir() + "/bin/veltroy-server"; }
  int m_nCerts = 0;
};

TEST_F(RootsE2E, EveryTrustCaseWithItsBoxAndExitStatus) {
  // Release one, its key certified by roots 1 and 2 (certificate 1).
  ServePack(Signing("release", 10, Certify("release", {"root1", "root2"}, 1)));
  RunResult first = InstallWithRoots();
  ASSERT_EQ(first.nExit, 0) << first.strStderr;
  ASSERT_EQ(InstalledSerial(), "10");
  ASSERT_EQ(CertSerial(), "1");
  m_server->Stop();
  // Changed once for all the cases. Only the first of them may bring this text into the
  // installation.
  WriteFile(m_release + "/data/levels.dat", "levels of release two\n");
  // Roots that this installer does not know (another maker's).
  for (const char* k : {"foreign1", "foreign2"}) {
    const RunResult r =
        RunProcess({Server(), "keygen", "--root", "--out", m_home.Under(std::string(k) + ".key")}, 20000);
    ASSERT_EQ(r.nExit, 0) << r.strStderr;
  }

  struct Case {
    const char* pszName;
    std::vector<std::string> signing;
    std::vector<std::string> serve;
    int nExit;
    std::string strBox;  // of a refusal
    // The two serials expected in setupinfo.ini after the case, for a refusal as well: there they
    // are still those of the last release that was accepted.
    const char* pszSerial;
    const char* pszCertSerial;
  };
  const std::string kTooFew = "服务器发来的发布密钥证书只有1个受信任的根密钥签名(需要2个)，安装已停止。";
  // The order matters: the first case moves the installation to release 11 and certificate 2, and
  // the later ones are measured against that. The retired key has release 12, which is new enough,
  // but certificate 1 is below 2; the last case has certificate 4 but release 9, below 11. All the
  // certificates are made here, before the loop, so the foreign root keys must exist by now.
  const Case cases[] = {
      {"rotation: a new release key, certificate 2 by roots 1 and 3, same installer",
       Signing("rotated", 11, Certify("rotated", {"root1", "root3"}, 2)),
       {},
       0,
       "",
       "11",
       "2"},
      {"retirement: the old key's certificate 1 after certificate 2 was seen",
       Signing("release", 12, Certify("release", {"root1", "root2"}, 1)),
       {},
       1,
       "服务器发来的发布密钥证书(序号1)比已见过的证书(序号2)旧，这个发布密钥已停用，安装已停止。",
       "11",
       "2"},
      {"too few roots: one of the two needed",
       Signing("rotated", 12, Certify("rotated", {"root2"}, 3)),
       {},
       1,
       kTooFew,
       "11",
       "2"},
      {"a root twice is one root",
       Signing("rotated", 12, Certify("rotated", {"root2", "root2"}, 3)),
       {},
       1,
       kTooFew,
       "11",
       "2"},
      {"roots of another maker",
       Signing("rotated", 12, Certify("rotated", {"foreign1", "foreign2"}, 3)),
       {},
       1,
       "服务器发来的发布密钥证书只有0个受信任的根密钥签名(需要2个)，安装已停止。",
       "11",
       "2"},
      {"an expired certificate",
       [&] {
         // Lifetime "0" makes a certificate that has ended by the time it is used. --force goes to
         // the pack command, while --serve-expired below goes to the server; both have to let it
         // through for the installer to see it.
         auto v = Signing("rotated", 12, Certify("rotated", {"root1", "root2"}, 3, "5356", "0"));
         v.push_back("--force");
         return v;
       }(),
       {"--serve-expired"},
       1,
       "服务器发来的发布密钥证书已过期，请检查本机的日期和时间，或稍后再试。",
       "11",
       "2"},
      {"a certificate for another product's key",
       Signing("rotated", 12, Certify("rotated", {"root1", "root2"}, 3, "9999")),
       {},
       1,
       "服务器发来的发布密钥证书不是为本产品(5356)签发的，安装已停止。",
       "11",
       "2"},
      {"no certificate while roots are configured",
       Signing("rotated", 12, ""),
       {},
       1,
       "服务器发来的文件列表没有发布密钥证书，无法确认签名密钥是否受信任，安装已停止。",
       "11",
       "2"},
      {"an older release under a newer certificate",
       Signing("rotated", 9, Certify("rotated", {"root2", "root3"}, 4)),
       {},
       1,
       "服务器提供的版本(9)比已安装的版本(11)旧，安装已停止。",
       "11",
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Taken anew in each pass, because the rotation case changes the installation.
    const auto before = Snapshot();
    ServePack(c.signing, c.serve);
    RunResult r = InstallWithRoots();
    EXPECT_EQ(r.nExit, c.nExit) << r.strStderr;
    if (c.nExit != 0) {
      EXPECT_NE(r.strStderr.find("[错误] " + c.strBox), std::string::npos) << r.strStderr;
      // Covers setupinfo.ini too, so a refused certificate leaves no trace: after certificate 4
      // came with release 9, CertSerial is still 2.
      EXPECT_EQ(Snapshot(), before);
    } else {
      EXPECT_EQ(ReadFile(m_inst + "/data/levels.dat"), "levels of release two\n");
    }
    EXPECT_EQ(InstalledSerial(), c.pszSerial);
    EXPECT_EQ(CertSerial(), c.pszCertSerial);
    // Frees kInstallPort, which the next ServePack listens on again.
    m_server->Stop();
  }
}

}  // namespace
}  // namespace veltroy::e2e
