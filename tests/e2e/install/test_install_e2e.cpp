#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "install_e2e_support.h"
#include "msg/wire.h"
#include "support/reply_bodies.h"
#include "support/temp_home.h"

namespace veltroy::e2e {

namespace fs = std::filesystem;

namespace {

const std::string kMain =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args.txt\"\n";

std::string Installer() { return BuildDir() + "/bin/veltroy-setup-e2e"; }

// The error box line of a network error as the test installer shows it.
std::string NetworkLine(int nCode, const std::string& strTitle = "veltroy-setup-e2e") {
  return "[" + strTitle + "] 网络错误(" + std::to_string(nCode) + ")，请检查您的网络。";
}

class InstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The console face, also in a build with the window face.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Our own texts in English, whatever the locale of the machine.
    ::setenv("LC_ALL", "C.UTF-8", 1);
    m_release = m_home.Under("release");
    m_inst = m_home.Under("inst");
    WriteFile(m_release + "/Tremark.exe", kMain);
    WriteFile(m_release + "/readme.txt", "read me\n");
    std::string big;
    for (int i = 0; i < 40000; ++i) big += "level " + std::to_string(i % 97) + "\n";
    WriteFile(m_release + "/data/levels/level1.dat", big);
    std::string noise(150000, '\0');
    uint32_t x = 12345;
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    WriteFile(m_release + "/bin/core.dll", noise);
  }

  // veltroy-server with its dispatcher on the test installer's ports.
  void StartServer(const std::vector<std::string>& extra = {"--managed-dir", "$ROOT$\\"}) {
    ASSERT_TRUE(m_server.Start(ServerArgs(kInstallPort, m_release, m_home.Under("stats.db"), extra),
                               {"listening on", "statistics dispatcher"}, 20000))
        << "veltroy-server did not come up (ports " << kInstallPort << " and " << kStatsPort << " must be free):\n"
        << m_server.Output();
  }

  RunResult Install(const std::vector<std::string>& extra = {}, const std::string& strProgram = Installer()) {
    std::vector<std::string> argv = {strProgram, "--silent", "--dir", m_inst};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, 90000);
  }

  std::string Reg() const {
    return ReadFile(m_home.Under(".config/registry/HKEY_CURRENT_USER/Software/Ostberry/Jorvane/Settings/Quarmot.reg"))
        .value_or("");
  }

  test::TempHome m_home;
  std::string m_release, m_inst;
  CChild m_server;
};

TEST_F(InstallE2E, FreshInstallWritesTheProductAndReportsItsSteps) {
  StartServer();
  RunResult r = Install();
  ASSERT_EQ(r.nExit, 0) << r.strStderr << r.strStdout;
  EXPECT_EQ(r.strStderr, "");
  for (const char* f : {"/Tremark.exe", "/readme.txt"}) EXPECT_EQ(ReadFile(m_inst + f), ReadFile(m_release + f)) << f;
  // Listed directories and names keep the case the server sent.
  EXPECT_EQ(ReadFile(m_inst + "/data/levels/level1.dat"), ReadFile(m_release + "/data/levels/level1.dat"));
  EXPECT_EQ(ReadFile(m_inst + "/bin/core.dll"), ReadFile(m_release + "/bin/core.dll"));

  auto list = DecodeFileList(m_inst + "/Plugins/filelist.dat");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->bDigestOk);
  std::set<std::string> names;
  for (const auto& e : list->entries) names.insert(e.strName);
  EXPECT_EQ(names, (std::set<std::string>{"Tremark.exe", "readme.txt", "level1.dat", "core.dll"}));
  // The product makers' tool reads the same file.
  RunResult tool =
      RunProcess({BuildDir() + "/bin/veltroy-filelist", "--json", m_inst + "/Plugins/filelist.dat"}, 10000);
  EXPECT_EQ(tool.nExit, 0) << tool.strStderr;
  EXPECT_NE(tool.strStdout.find("\"count\":4,\"length_ok\":true,\"digest_ok\":true"), std::string::npos)
      << tool.strStdout;

  EXPECT_EQ(ReadFile(m_inst + "/setupinfo.ini").value_or("").find("ChannelId"), std::string("[setup]\n").size())
      << ReadFile(m_inst + "/setupinfo.ini").value_or("");
  EXPECT_NE(ReadFile(m_inst + "/setupinfo.ini").value_or("").find("ChannelId = 48"), std::string::npos);

  auto link = ReadFile(m_home.Under("Desktop/特马克.desktop"));
  ASSERT_TRUE(link);
  EXPECT_NE(link->find("Exec=\"" + m_inst + "/Tremark.exe\""), std::string::npos) << *link;
  EXPECT_NE(Reg().find("\"PublicMode\"=dword:00000000"), std::string::npos) << Reg();

  ASSERT_TRUE(WaitForFile(m_inst + "/args.txt", 20000));
  EXPECT_EQ(ReadFile(m_inst + "/args.txt"), "\n");  // no arguments without a _U tag

  m_server.Stop();
  EXPECT_EQ(RecordedSteps(m_home.Under("stats.db")), (std::vector<int>{0, 1, 2}));
}

TEST_F(InstallE2E, ReinstallRemovesStaleFilesWithoutFollowingLinks) {
  StartServer();
  ASSERT_EQ(Install().nExit, 0);
  // Leftovers of an older release, and a link into a place we do not own.
  WriteFile(m_inst + "/old.dll", "old");
  WriteFile(m_inst + "/data/levels/level0.dat", "old level");
  WriteFile(m_inst + "/data/old/tree/deep.txt", "old tree");
  WriteFile(m_home.Under("outside/precious.txt"), "precious");
  fs::create_directory_symlink(m_home.Under("outside"), m_inst + "/linked");
  fs::create_symlink(m_home.Under("outside/precious.txt"), m_inst + "/precious-link");
  fs::remove(m_inst + "/args.txt");
  RunResult r = Install();
  ASSERT_EQ(r.nExit, 0) << r.strStderr;
  for (const char* gone : {"/old.dll", "/data/levels/level0.dat", "/data/old", "/linked", "/precious-link"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_inst + gone))) << gone;
  EXPECT_TRUE(fs::exists(m_inst + "/data/levels/level1.dat"));  // kept at depth
  EXPECT_EQ(ReadFile(m_home.Under("outside/precious.txt")), "precious");
  EXPECT_TRUE(DecodeFileList(m_inst + "/Plugins/filelist.dat"));
  EXPECT_TRUE(fs::exists(m_inst + "/setupinfo.ini"));
}

// An update that spells a directory in another case than the installed copy
// has it (installed as data/, listed as DATA\; the same in Cyrillic): the
// installed directory is used as it is, its stale files and sub-trees go,
// and no twin appears.
TEST_F(InstallE2E, AnUpdateSpellingADirectoryInAnotherCaseUsesTheInstalledOne) {
  const std::pair<std::string, std::string> spellings[] = {{"data", "DATA"}, {"данные", "ДАННЫЕ"}};
  for (const auto& [installed, listed] : spellings) {
    SCOPED_TRACE(listed);
    fs::remove_all(m_inst);
    fs::remove_all(m_release + "/data");
    fs::remove_all(m_release + "/" + installed);
    fs::remove_all(m_release + "/" + listed);
    WriteFile(m_release + "/" + installed + "/levels/level1.dat", "level one\n");
    StartServer({"--managed-dir", "$ROOT$\\" + listed + "\\"});
    ASSERT_EQ(Install().nExit, 0);
    ASSERT_TRUE(fs::is_directory(m_inst + "/" + installed + "/levels"));
    WriteFile(m_inst + "/" + installed + "/levels/level0.dat", "stale level");
    WriteFile(m_inst + "/" + installed + "/old/tree/deep.txt", "stale tree");
    m_server.Stop();
    fs::rename(m_release + "/" + installed, m_release + "/" + listed);
    WriteFile(m_release + "/" + listed + "/levels/level2.dat", "the new level\n");
    StartServer({"--managed-dir", "$ROOT$\\" + listed + "\\"});
    RunResult r = Install();
    m_server.Stop();
    ASSERT_EQ(r.nExit, 0) << r.strStderr;
    EXPECT_FALSE(fs::exists(m_inst + "/" + listed));
    EXPECT_EQ(ReadFile(m_inst + "/" + installed + "/levels/level2.dat"), "the new level\n");
    EXPECT_EQ(ReadFile(m_inst + "/" + installed + "/levels/level1.dat"), "level one\n");
    EXPECT_FALSE(fs::exists(m_inst + "/" + installed + "/levels/level0.dat"));
    EXPECT_FALSE(fs::exists(m_inst + "/" + installed + "/old"));
  }
}

TEST_F(InstallE2E, ForeignDirectoryKeepsWhatIsNotOurs) {
  StartServer();
  WriteFile(m_inst + "/their-notes.txt", "mine");
  RunResult r = Install();
  ASSERT_EQ(r.nExit, 0) << r.strStderr;
  // The overwrite question was answered Yes on stderr.
  EXPECT_NE(r.strStderr.find("[提示] 目录已经存在，是否覆盖！"), std::string::npos) << r.strStderr;
  EXPECT_EQ(ReadFile(m_inst + "/their-notes.txt"), "mine");
}

TEST_F(InstallE2E, UserIdTagReachesTheMainProgramAndPublicMode) {
  StartServer();
  const std::string tagged = m_home.Under("setup_U1234");
  fs::create_symlink(Installer(), tagged);
  RunResult r = Install({}, tagged);
  ASSERT_EQ(r.nExit, 0) << r.strStderr;
  ASSERT_TRUE(WaitForFile(m_inst + "/args.txt", 20000));
  EXPECT_EQ(ReadFile(m_inst + "/args.txt"), "/LoginType=0\n/User=1234\n/Pwd=\n");
  EXPECT_NE(Reg().find("\"PublicMode\"=dword:00000001"), std::string::npos) << Reg();
}

TEST_F(InstallE2E, ServerErrorReplyEndsWithItsBox) {
  CFakeServer fake;
  ASSERT_TRUE(fake.Start([](const std::vector<uint8_t>& frame) {
    if (MessageIdOf(frame) == 0) return AcceptFrame();
    std::vector<uint8_t> body(1045, 0);
    body[17] = 102;
    return ReplyMessage(MessageIdOf(frame), body);
  })) << "port "
      << kInstallPort << " is busy";
  RunResult r = Install();
  EXPECT_EQ(r.nExit, 255);
  EXPECT_NE(r.strStderr.find("[错误] 错误：升级文件未找到，请重新升级[102]\n"), std::string::npos) << r.strStderr;
  EXPECT_FALSE(fs::exists(m_inst + "/Plugins"));
}

// A file whose record carries its SHA-256 arrives with one byte changed:
// refused, nothing of the release installed (not even its files that came
// whole), the earlier installation as it was, nothing half-written left.
// The change comes in a reply of one frame, and in the last frame of a
// reply of many, after most of the file was already written to staging.
TEST_F(InstallE2E, AByteChangedInTransitIsRefusedAndNothingIsInstalled) {
  namespace rb = veltroy::test::replies;
  struct Case {
    size_t nSize, nChanged, nFrameBody;
  } cases[] = {{2000, 1234, 65000}, {200000, 199990, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nSize);
    fs::remove_all(m_inst);
    WriteFile(m_inst + "/readme.txt", "the earlier one\n");
    std::string content(c.nSize, 'q');
    for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
    const std::string good = "good\n";
    int nMessages = 0;
    CFakeServer fake;
    ASSERT_TRUE(fake.Start([&](const std::vector<uint8_t>& frame) {
      if (MessageIdOf(frame) == 0) return AcceptFrame();
      if (nMessages++ == 0)
        return ReplyMessage(
            MessageIdOf(frame),
            rb::ListReplyBody({13}, {{13, 5356}},
                              {rb::FileSpec{.id1 = 1, .name = "readme.txt", .transferSize = 30, .digestOf = good},
                               rb::FileSpec{.id1 = 2,
                                            .name = "a.txt",
                                            .transferSize = static_cast<uint32_t>(c.nSize + 25),
                                            .digestOf = content}},
                              {{13, "$ROOT$\\"}}));
      if (frame.size() >= 40 && frame[36] == 1) return ReplyMessage(MessageIdOf(frame), rb::FileReplyBody(good));
      std::string changed = content;
      changed[c.nChanged] = 'r';
      return ReplyFrames(MessageIdOf(frame), rb::FileReplyBody(changed), c.nFrameBody);
    })) << "port "
        << kInstallPort << " is busy";
    RunResult r = Install();
    EXPECT_EQ(r.nExit, 1) << r.strStderr;
    EXPECT_NE(r.strStderr.find("解压缩文件失败"), std::string::npos) << r.strStderr;
    EXPECT_EQ(ReadFile(m_inst + "/readme.txt"), "the earlier one\n");
    EXPECT_FALSE(fs::exists(m_inst + "/a.txt"));
    EXPECT_FALSE(fs::exists(m_inst + "/Plugins"));
    // What stays staged is whole and checked (kept for the next run), never
    // the refused file nor a part of it.
    if (fs::exists(m_inst + "/.veltroy-staging")) {
      for (const auto& e : fs::directory_iterator(m_inst + "/.veltroy-staging"))
        EXPECT_EQ(e.path().filename().string(), "p5356-1-0") << e.path();
    }
  }
}

// A fake server of a two-file release whose records carry their digests;
// with bHangOnSecond it never answers the second file's request.
// pRequested receives the file ids requested.
void ServeTwoFiles(CFakeServer& fake, const std::string& a, const std::string& b, bool bHangOnSecond,
                   std::shared_ptr<std::vector<uint32_t>> pRequested = std::make_shared<std::vector<uint32_t>>()) {
  namespace rb = veltroy::test::replies;
  auto nMessages = std::make_shared<int>(0);
  ASSERT_TRUE(fake.Start([=](const std::vector<uint8_t>& frame) {
    if (MessageIdOf(frame) == 0) return AcceptFrame();
    if ((*nMessages)++ == 0)
      return ReplyMessage(
          MessageIdOf(frame),
          rb::ListReplyBody({13}, {{13, 5356}},
                            {rb::FileSpec{.id1 = 1, .name = "Tremark.exe", .transferSize = 25, .digestOf = a},
                             rb::FileSpec{.id1 = 2, .name = "readme.txt", .transferSize = 25, .digestOf = b}},
                            {}));
    const uint32_t id1 = frame.size() >= 40 ? frame[36] : 0;
    pRequested->push_back(id1);
    if (id1 == 2 && bHangOnSecond) return std::vector<uint8_t>{};
    return ReplyMessage(MessageIdOf(frame), rb::FileReplyBody(id1 == 1 ? a : b));
  })) << "port "
      << kInstallPort << " is busy";
}

// Killed (SIGKILL) in the middle of an install: the earlier installation is
// whole and what arrived stays staged; the next run puts the new one in
// place whole and leaves nothing behind.
TEST_F(InstallE2E, KilledMidInstallThenANormalRunGivesTheOldThenTheNewInstallationWhole) {
  WriteFile(m_inst + "/readme.txt", "the earlier one\n");
  const std::string a = kMain, b = "the new one\n";
  {
    CFakeServer fake;
    ServeTwoFiles(fake, a, b, true);
    CChild installer;
    ASSERT_TRUE(installer.Start({Installer(), "--silent", "--dir", m_inst}, {"正在下载安装"}, 30000))
        << installer.Output();
    ASSERT_TRUE(WaitForFile(m_inst + "/.veltroy-staging/p5356-1-0", 20000));
    installer.Kill();
  }
  EXPECT_EQ(ReadFile(m_inst + "/readme.txt"), "the earlier one\n");
  EXPECT_FALSE(fs::exists(m_inst + "/Tremark.exe"));
  {
    // Only what did not arrive is fetched again. This run's writes are
    // durable (every flush of the commit), the next one's are not.
    CFakeServer fake;
    auto requested = std::make_shared<std::vector<uint32_t>>();
    ServeTwoFiles(fake, a, b, false, requested);
    RunResult r = Install({"--durable"});
    ASSERT_EQ(r.nExit, 0) << r.strStderr;
    EXPECT_EQ(*requested, std::vector<uint32_t>{2});
  }
  EXPECT_EQ(ReadFile(m_inst + "/Tremark.exe"), a);
  EXPECT_EQ(ReadFile(m_inst + "/readme.txt"), b);
  for (const auto& e : fs::recursive_directory_iterator(m_inst))
    EXPECT_EQ(e.path().filename().string().rfind(".veltroy-", 0), std::string::npos) << e.path();
  // An update with nothing changed fetches nothing.
  CFakeServer fake;
  auto requested = std::make_shared<std::vector<uint32_t>>();
  ServeTwoFiles(fake, a, b, false, requested);
  RunResult r = Install();
  EXPECT_EQ(r.nExit, 0) << r.strStderr;
  EXPECT_TRUE(requested->empty());
  EXPECT_EQ(ReadFile(m_inst + "/readme.txt"), b);
}

// Two installers into one directory: the second says that the first is at
// work there and ends non-zero, touching nothing of the first one's staging
// area, which the first goes on with.
TEST_F(InstallE2E, ASecondInstallerIntoTheSameDirectoryEndsAndLeavesTheFirstAlone) {
  CFakeServer fake;
  ServeTwoFiles(fake, kMain, "the new one\n", true);
  CChild first;
  ASSERT_TRUE(first.Start({Installer(), "--silent", "--dir", m_inst}, {"正在下载安装"}, 30000)) << first.Output();
  ASSERT_TRUE(WaitForFile(m_inst + "/.veltroy-staging/p5356-1-0", 20000));
  RunResult second = Install();
  EXPECT_NE(second.nExit, 0);
  EXPECT_NE(second.strStderr.find("Another installer is working on " + m_inst), std::string::npos)
      << second.strStderr << second.strStdout;
  EXPECT_TRUE(fs::exists(m_inst + "/.veltroy-staging/p5356-1-0"));
  EXPECT_EQ(::kill(first.Pid(), 0), 0);  // still at work
  first.Kill();
}

// An update whose entry meets a symbolic link on its way (planted where an
// installed directory was) is refused, naming the entry: non-zero, nothing
// written through the link, the earlier installation as it was.
TEST_F(InstallE2E, AnEntryThatCannotBeWrittenWhereItBelongsRefusesTheUpdate) {
  StartServer();
  ASSERT_EQ(Install().nExit, 0);
  // The started program writes its arguments on its own time.
  ASSERT_TRUE(WaitForFile(m_inst + "/args.txt", 20000));
  fs::remove(m_inst + "/args.txt");
  fs::remove_all(m_inst + "/data");
  fs::create_directories(m_home.Under("outside"));
  fs::create_directory_symlink(m_home.Under("outside"), m_inst + "/data");
  WriteFile(m_release + "/readme.txt", "read me again\n");
  RunResult r = Install();
  EXPECT_NE(r.nExit, 0) << r.strStderr;
  EXPECT_NE(r.strStderr.find("data\\levels\\level1.dat cannot be written where it belongs (a symbolic link"),
            std::string::npos)
      << r.strStderr;
  EXPECT_TRUE(fs::is_empty(m_home.Under("outside")));
  EXPECT_EQ(ReadFile(m_inst + "/readme.txt"), "read me\n");
  EXPECT_FALSE(fs::exists(m_inst + "/args.txt"));  // the product was not started
}

// A volume too small for the release (a small tmpfs, mounted when we may):
// "磁盘空间不足" with the amounts before anything is requested, exit 1, and
// the earlier installation exactly as it was.
TEST_F(InstallE2E, AFullVolumeIsRefusedBeforeAnythingIsRequested) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  fs::create_directories(m_inst);
  RunResult mount = RunProcess({"/bin/mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", m_inst}, 10000);
  if (mount.nExit != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.strStderr;
  struct Unmount {
    std::string dir;
    ~Unmount() { RunProcess({"/bin/umount", "-l", dir}, 10000); }
  } unmount{m_inst};
  WriteFile(m_inst + "/readme.txt", "the earlier one\n");
  StartServer();
  RunResult r = Install();
  EXPECT_EQ(r.nExit, 1) << r.strStderr;
  EXPECT_NE(r.strStderr.find("磁盘空间不足：需要 "), std::string::npos) << r.strStderr;
  EXPECT_NE(r.strStderr.find("，可用 "), std::string::npos) << r.strStderr;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(m_inst)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"readme.txt"});
  EXPECT_EQ(ReadFile(m_inst + "/readme.txt"), "the earlier one\n");
}

// Bytes a process has written so far with write (and sendfile), from /proc.
uint64_t WrittenBytes(pid_t pid) {
  const std::string s = ReadFile("/proc/" + std::to_string(pid) + "/io").value_or("");
  const size_t n = s.find("wchar: ");
  return n == std::string::npos ? 0 : std::stoull(s.substr(n + 7));
}

// A child of this process running strProgram (by the name /proc gives it,
// at most 15 characters), or 0.
pid_t ChildRunning(const std::string& strProgram) {
  const std::string strComm = fs::path(strProgram).filename().string().substr(0, 15);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string strPid = e.path().filename().string();
    if (strPid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + strPid + "/stat").value_or("");
    const size_t nOpen = stat.find('('), nClose = stat.rfind(')');
    if (nOpen == std::string::npos || nClose == std::string::npos || nClose + 4 >= stat.size()) continue;
    if (stat.substr(nOpen + 1, nClose - nOpen - 1) != strComm) continue;
    // After ") S ": the parent's pid.
    if (std::atol(stat.c_str() + nClose + 4) == static_cast<long>(getpid())) return std::atoi(strPid.c_str());
  }
  return 0;
}

// Several servers for one product serve the same pack at addresses of the
// installer's list (127.0.0.1 for the carriers, 127.0.0.3 a fallback). The
// server the install runs on is killed mid-install: the lost connection
// shows its box, the silent face retries, passes over the dead server when
// it connects and gets what is missing from the other; a later run finds
// everything in place and fetches nothing.
TEST_F(InstallE2E, ServersOfTheListShareOnePackAndARetryFailsOver) {
  std::string big(24 << 20, '\0');
  uint32_t x = 99;
  for (char& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  WriteFile(m_release + "/data/big.bin", big);
  const std::string strServer = BuildDir() + "/bin/veltroy-server", strPack = m_home.Under("release.pack");
  const std::string strPort = std::to_string(kInstallPort);
  RunResult pack =
      RunProcess({strServer, "pack", "--group", "13", "--product", "5356", "--files", m_release, "--managed-dir",
                  "$ROOT$\\", "--method", "stored", "--frame-size", "4096", "--out", strPack},
                 60000);
  ASSERT_EQ(pack.nExit, 0) << pack.strStderr;
  CChild first, other;
  ASSERT_TRUE(first.Start({strServer, "--listen", "127.0.0.1:" + strPort, "--pack", strPack}, {"listening on"}, 20000))
      << first.Output();
  ASSERT_TRUE(other.Start({strServer, "--listen", "127.0.0.3:" + strPort, "--pack", strPack}, {"listening on"}, 20000))
      << other.Output();

  RunResult cut;
  std::thread install([&] { cut = Install({"--stall-timeout", "2"}); });
  // Killed once the installer has written 4 MiB of what it received (the
  // server sends without write calls of its own that /proc would count).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t nInstaller = 0;
  while ((nInstaller == 0 || WrittenBytes(nInstaller) < (4u << 20)) && std::chrono::steady_clock::now() < deadline) {
    if (nInstaller == 0) nInstaller = ChildRunning(Installer());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  first.Kill();
  install.join();
  EXPECT_EQ(cut.nExit, 0) << cut.strStderr;
  EXPECT_NE(cut.strStderr.find(NetworkLine(0)), std::string::npos) << cut.strStderr;
  EXPECT_EQ(ReadFile(m_inst + "/data/big.bin"), big);

  RunResult again = Install();
  ASSERT_EQ(again.nExit, 0) << again.strStderr << again.strStdout;
  EXPECT_EQ(ReadFile(m_inst + "/data/big.bin"), big);
  EXPECT_EQ(ReadFile(m_inst + "/bin/core.dll"), ReadFile(m_release + "/bin/core.dll"));
  EXPECT_EQ(other.Stop(), 0);
}

TEST_F(InstallE2E, RefusedOpeningFrameIsANetworkError) {
  CFakeServer fake;
  ASSERT_TRUE(fake.Start([](const std::vector<uint8_t>&) { return RefuseFrame(); })) << "port busy";
  RunResult r = Install();
  EXPECT_EQ(r.nExit, 255);
  EXPECT_NE(r.strStderr.find(NetworkLine(4410) + "\n"), std::string::npos) << r.strStderr;
}

// A reply the decoder refuses (LZO claiming more than its bytes can give,
// and more than is ever held) ends the install; the run log says why.
TEST_F(InstallE2E, ARefusedReplyEndsTheInstallWithItsReasonInTheRunLog) {
  CFakeServer fake;
  ASSERT_TRUE(fake.Start([](const std::vector<uint8_t>& frame) {
    if (MessageIdOf(frame) == 0) return AcceptFrame();
    std::vector<uint8_t> reply = ReplyMessage(MessageIdOf(frame), std::vector<uint8_t>(16, 0x11));
    reply[10 + wire::kMsgCompressionOff] = wire::kCompressLzo;
    wire::PutU32(reply.data() + 10 + wire::kMsgFullLenOff, 18 + (512u << 20));
    return reply;
  })) << "port busy";
  const std::string strLog = m_home.Under("run.log");
  RunResult r = Install({"--log", strLog});
  EXPECT_NE(r.nExit, 0) << r.strStderr;
  const std::string log = ReadFile(strLog).value_or("");
  EXPECT_NE(log.find(" refused: payload length out of range"), std::string::npos) << log;
}

// Files that announce 3 MiB and whose replies carry 11 bytes: the announced
// bytes hold the request window with nothing outstanding. The stall clock
// still ends the wait (after the console's retries), with 255.
TEST_F(InstallE2E, AnOverstatedTransferSizeEndsByItself) {
  namespace rb = veltroy::test::replies;
  CFakeServer fake;
  ASSERT_TRUE(fake.Start([](const std::vector<uint8_t>& frame) {
    if (MessageIdOf(frame) == 0) return AcceptFrame();
    if (frame.size() != 28 + wire::kFileRequestSize)
      return ReplyMessage(MessageIdOf(frame),
                          rb::ListReplyBody({13}, {{13, 5356}},
                                            {rb::FileSpec{.id1 = 1, .name = "a.bin", .transferSize = 3u << 20},
                                             rb::FileSpec{.id1 = 2, .name = "b.bin", .transferSize = 3u << 20}},
                                            {}));
    return ReplyMessage(MessageIdOf(frame), rb::FileReplyBody("hello world"));
  })) << "port busy";
  RunResult r = Install({"--stall-timeout", "1"});
  EXPECT_EQ(r.nExit, 255) << r.strStderr;
  EXPECT_NE(r.strStderr.find(NetworkLine(10060) + "\n"), std::string::npos) << r.strStderr;
}

TEST_F(InstallE2E, NoServerIsANetworkError) {
  RunResult r = Install({"--carrier", "2"});
  EXPECT_EQ(r.nExit, 255);
  EXPECT_NE(r.strStderr.find(NetworkLine(10061) + "\n"), std::string::npos) << r.strStderr;
}

TEST_F(InstallE2E, SilentConnectionEndsAfterTheStallTimeout) {
  CFakeServer fake;
  // Accepts the opening frame, then never answers the list request.
  ASSERT_TRUE(fake.Start([](const std::vector<uint8_t>& frame) {
    return MessageIdOf(frame) == 0 ? AcceptFrame() : std::vector<uint8_t>{};
  })) << "port busy";
  RunResult r = Install({"--stall-timeout", "1"});
  EXPECT_EQ(r.nExit, 255);
  EXPECT_NE(r.strStderr.find(NetworkLine(10060) + "\n"), std::string::npos) << r.strStderr;
}

// A settings file that cannot be written (a directory stands in its place,
// as a full disk would refuse it) is a failed install, named with its reason.
TEST_F(InstallE2E, ASettingsFileThatCannotBeWrittenExitsOne) {
  StartServer();
  ASSERT_TRUE(WriteFile(m_inst + "/setupinfo.ini/in-the-way", "x"));
  RunResult r = Install();
  EXPECT_EQ(r.nExit, 1) << r.strStderr;
  EXPECT_NE(r.strStderr.find("veltroy-setup: could not write " + m_inst + "/setupinfo.ini: Is a directory"),
            std::string::npos)
      << r.strStderr;
  EXPECT_EQ(ReadFile(m_inst + "/readme.txt"), ReadFile(m_release + "/readme.txt"));
}

TEST_F(InstallE2E, SigtermDuringTheInstallIsAConfirmedExit) {
  CFakeServer fake;
  ASSERT_TRUE(fake.Start([](const std::vector<uint8_t>& frame) {
    return MessageIdOf(frame) == 0 ? AcceptFrame() : std::vector<uint8_t>{};
  })) << "port busy";
  CChild installer;
  ASSERT_TRUE(installer.Start({Installer(), "--silent", "--dir", m_inst}, {"正在下载安装"}, 30000))
      << installer.Output();
  EXPECT_EQ(installer.Stop(15000), 1);  // ended, incomplete
  for (const auto& e : fs::recursive_directory_iterator(m_inst))
    EXPECT_EQ(e.path().filename().string().rfind(".veltroy-", 0), std::string::npos) << e.path();
}

TEST_F(InstallE2E, TerminalInstallAsksAndTakesNo) {
  WriteFile(m_inst + "/their-notes.txt", "mine");
  // An answer that is none is asked again; "n" keeps the directory alone.
  RunResult r = RunOnTerminal({Installer(), "--dir", m_inst}, "maybe\nn\n", 30000);
  EXPECT_EQ(r.nExit, 1) << r.strStdout;
  EXPECT_NE(r.strStdout.find("[提示] 目录已经存在，是否覆盖！"), std::string::npos) << r.strStdout;
  size_t first = r.strStdout.find("(y/n)");
  ASSERT_NE(first, std::string::npos) << r.strStdout;
  EXPECT_NE(r.strStdout.find("(y/n)", first + 1), std::string::npos) << r.strStdout;
  EXPECT_EQ(ReadFile(m_inst + "/their-notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(m_inst + "/Tremark.exe"));
}

TEST_F(InstallE2E, HelpAndVersion) {
  RunResult v = RunProcess({Installer(), "--version"}, 10000);
  EXPECT_EQ(v.nExit, 0);
  EXPECT_EQ(v.strStdout, "veltroy-setup 1.0.0\n");
  RunResult h = RunProcess({Installer(), "--help"}, 10000);
  EXPECT_EQ(h.nExit, 0);
  EXPECT_NE(h.strStdout.find("--silent"), std::string::npos);
  RunResult bad = RunProcess({Installer(), "--carrier", "7"}, 10000);
  EXPECT_EQ(bad.nExit, 2);  // a command line not understood
}

}  // namespace
// A small tmpfs, unmounted again with the test.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& strDir) : m_strDir(strDir) {
    fs::create_directories(strDir);
    if (::mount("tmpfs", strDir.c_str(), "tmpfs", 0, "size=192k") == 0)
      m_bMounted = true;
    else
      m_strError = std::strerror(errno);
  }
  ~SmallDisk() {
    if (m_bMounted) ::umount2(m_strDir.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_bMounted; }
  const std::string& Error() const { return m_strError; }

 private:
  std::string m_strDir, m_strError;
  bool m_bMounted = false;
};

TEST_F(InstallE2E, FullDiskShowsTheSystemsReasonInTheBoxAndTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallDisk disk(m_home.Under("small"));
  if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk.Error();
  StartServer();
  const std::string strLog = m_home.Under("run.log");
  RunResult r = RunProcess({Installer(), "--silent", "--dir", m_home.Under("small/inst"), "--log", strLog}, 90000);
  EXPECT_EQ(r.nExit, 1) << r.strStderr;
  // Found before anything is requested: the box names what is needed and
  // what is free, and nothing is written.
  EXPECT_NE(r.strStderr.find("[错误] 磁盘空间不足：需要 "), std::string::npos) << r.strStderr;
  EXPECT_FALSE(fs::exists(m_home.Under("small/inst/Tremark.exe")));
  const std::string log = ReadFile(strLog).value_or("");
  EXPECT_NE(log.find("exit status 1"), std::string::npos) << log;
}

TEST_F(InstallE2E, ServerKilledMidInstallEndsTheConsoleNamingTheServer) {
  StartServer();
  if (HasFatalFailure()) return;
  // Stopped, the server's kernel still completes the connection; killed, the
  // connection goes down under the installer.
  ASSERT_TRUE(m_server.Signal(SIGSTOP));
  const std::string strLog = m_home.Under("run.log");
  RunResult r;
  std::thread installer([&] { r = Install({"--log", strLog}); });
  const bool bConnected = WaitForText(strLog, "connected to 127.0.0.1:", 30000);
  m_server.Signal(SIGKILL);
  installer.join();
  ASSERT_TRUE(bConnected) << ReadFile(strLog).value_or("");
  EXPECT_EQ(r.nExit, 255) << r.strStderr;  // within the 60 s of Install
  const std::string strServer = "127.0.0.1:" + std::to_string(kInstallPort);
  EXPECT_NE(r.strStderr.find("with the server " + strServer + ": "), std::string::npos) << r.strStderr;
  EXPECT_NE(ReadFile(strLog).value_or("").find("network error"), std::string::npos);
}

TEST_F(InstallE2E, DirectoryArgumentsAndTheRunsLanguage) {
  // An empty --dir is refused by the dialog's own box.
  RunResult empty = RunProcess({Installer(), "--silent", "--dir", ""}, 30000);
  EXPECT_EQ(empty.nExit, 1);
  EXPECT_NE(empty.strStderr.find("[错误] 安装目录不能为空！"), std::string::npos) << empty.strStderr;

  // A relative one is taken from the working directory (the child's, which
  // is ours): the console names the absolute directory.
  const std::string strRel = "rel-" + std::to_string(::getpid());
  RunResult rel = RunProcess({Installer(), "--silent", "--dir", strRel, "--carrier", "2"}, 60000);
  const std::string strAbs = (fs::current_path() / strRel).string();
  EXPECT_NE(rel.strStdout.find("install directory: " + strAbs + "\n"), std::string::npos) << rel.strStdout;
  fs::remove_all(strAbs);

  // Under a Chinese locale our own lines are Chinese too; the boxes stay.
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  RunResult zh = RunProcess({Installer(), "--silent", "--dir", m_inst, "--carrier", "2"}, 60000);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_NE(zh.strStdout.find("安装目录：" + m_inst), std::string::npos) << zh.strStdout;
  EXPECT_NE(zh.strStderr.find("veltroy-setup: 网络错误 10061，服务器 "), std::string::npos) << zh.strStderr;
  EXPECT_NE(zh.strStderr.find(NetworkLine(10061)), std::string::npos) << zh.strStderr;
}

TEST_F(InstallE2E, RunLogRecordsStepsServersRequestsAndBoxes) {
  StartServer();
  const std::string strLog = m_home.Under("run.log");
  ASSERT_EQ(Install({"--log", strLog}).nExit, 0);
  const std::string log = ReadFile(strLog).value_or("");
  for (const char* what :
       {"veltroy-setup 1.0.0 started:", "step 0: ", "step 1: ", "connecting to 127.0.0.1:", ": file list, 12 bytes",
        "reply: kind 0x00000001, ", ": file 1/", "progress 100", "step 2: ", "exit status 0"})
    EXPECT_NE(log.find(what), std::string::npos) << what << "\n" << log;
  // Every line opens with its time stamp; contents are never logged.
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1)
    EXPECT_EQ(log.compare(at + 10, 1, "T") | log.compare(at + 23, 2, "Z "), 0) << log.substr(at, 40);
  EXPECT_EQ(log.find("read me"), std::string::npos);
}

}  // namespace veltroy::e2e

namespace veltroy::e2e {
namespace {

// The uninstall removes exactly what the install put there (the files of
// both lists, its records, the shortcut, PublicMode, the uninstall entry)
// and the folders left empty; what the product or the user wrote stays.
TEST_F(InstallE2E, UninstallRemovesExactlyWhatTheInstallPutThere) {
  StartServer();
  ASSERT_EQ(Install().nExit, 0);
  ASSERT_TRUE(WaitForFile(m_inst + "/args.txt", 20000));  // the main program's own file
  const std::string strEntry =
      m_home.Under(".config/registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/Uninstall/");
  const std::optional<std::string> entry = ReadFile(strEntry + "特马克游戏中心.reg");
  ASSERT_TRUE(entry);
  for (const std::string& strValue : std::vector<std::string>{
           "\"DisplayName\"=\"特马克游戏中心\"", "\"InstallLocation\"=\"" + m_inst + "\"",
           "\"DisplayIcon\"=\"" + m_inst + "/Tremark.exe\"",
           "\"Publisher\"=", "\"DisplayVersion\"=", "\"EstimatedSize\"=dword:",
           "\"UninstallString\"=\"\\\"" + m_inst + "/Plugins/veltroy-uninstall\\\" --uninstall --dir \\\"" + m_inst,
           std::string("\"QuietUninstallString\"=")})
    EXPECT_NE(entry->find(strValue), std::string::npos) << strValue << "\n" << *entry;
  WriteFile(m_inst + "/data/levels/my-level.dat", "mine\n");
  WriteFile(m_inst + "/notes/todo.txt", "mine too\n");

  // Without --silent and without a terminal nobody can be asked: nothing goes.
  RunResult asked = RunProcess({m_inst + "/Plugins/veltroy-uninstall", "--uninstall"}, 30000);
  EXPECT_EQ(asked.nExit, 1);
  EXPECT_NE(asked.strStderr.find("--silent"), std::string::npos) << asked.strStderr;
  EXPECT_TRUE(fs::exists(m_inst + "/readme.txt"));

  // The uninstaller the entry names, in the registered directory.
  RunResult r = RunProcess({m_inst + "/Plugins/veltroy-uninstall", "--uninstall", "--silent"}, 30000);
  ASSERT_EQ(r.nExit, 0) << r.strStderr << r.strStdout;
  std::set<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(m_inst))
    left.insert(fs::relative(e.path(), m_inst).generic_string());
  EXPECT_EQ(left, (std::set<std::string>{"args.txt", "data", "data/levels", "data/levels/my-level.dat", "notes",
                                         "notes/todo.txt"}));
  EXPECT_FALSE(fs::exists(m_home.Under("Desktop/特马克.desktop")));
  EXPECT_EQ(Reg().find("PublicMode"), std::string::npos) << Reg();
  EXPECT_FALSE(fs::exists(strEntry + "特马克游戏中心.reg"));

  // Once more: no file list, so it refuses and removes nothing.
  RunResult again = RunProcess({Installer(), "--uninstall", "--silent", "--dir", m_inst}, 30000);
  EXPECT_EQ(again.nExit, 1);
  EXPECT_NE(again.strStderr.find("no installation to remove"), std::string::npos) << again.strStderr;
  EXPECT_TRUE(fs::exists(m_inst + "/notes/todo.txt"));
}

}  // namespace
}  // namespace veltroy::e2e
