// Staged files put in place all together or not at all, and a commit that a
// killed run left behind settled at the next one: undone before the done
// mark, finished after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "install/cleanup.h"
#include "install/staged_commit.h"
#include "platform/durability.h"
#include "platform/install_fs.h"
#include "platform/staging.h"
#include "sandbox.h"

namespace veltroy {
namespace {

namespace fs = std::filesystem;
using test::CSandbox;

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.insert(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  return names;
}

struct Install {
  CSandbox box;
  CStagingArea area;
  Install() {
    // The earlier installation: two files of which one is replaced.
    box.Write("bin/app.exe", "old app");
    box.Write("readme.txt", "old readme");
    ::chmod(box.Path("bin/app.exe").c_str(), 0755);
    EXPECT_TRUE(area.Open(box.Dir()));
  }
  void Stage(const std::string& name, const std::string& text) {
    auto w = area.Create(name);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write(text.data(), text.size()));
    ASSERT_TRUE(w->Finish());
  }
  std::string Staged(const std::string& name) const {
    return box.Path(std::string(CStagingArea::kDirName) + "/" + name);
  }
};

TEST(StagedCommit, AllFilesReplaceTheirTargetsAndNothingIsLeftAside) {
  Install in;
  in.Stage("s1", "new app");
  in.Stage("s2", "new data");
  const StagedCommit c = CommitStagedFiles(in.box.Dir(), in.area.Handle(),
                                           {{{"BIN", "app.exe"}, "s1"}, {{"data", "levels", "l1.dat"}, "s2"}});
  ASSERT_TRUE(c.bOk) << c.nError;
  EXPECT_EQ(in.box.Read("bin/app.exe"), "new app");  // found case-blind, kept as on disk
  EXPECT_EQ(in.box.Read("data/levels/l1.dat"), "new data");
  EXPECT_EQ(in.box.Read("readme.txt"), "old readme");
  struct stat st {};
  ASSERT_EQ(::stat(in.box.Path("bin/app.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);                             // the replaced file's permissions
  EXPECT_TRUE(fs::is_empty(in.box.Path(CStagingArea::kDirName)));  // no backup, no journal
  in.area.Remove();
  EXPECT_FALSE(fs::exists(in.box.Path(CStagingArea::kDirName)));
}

TEST(StagedCommit, AFailureUndoesEverythingAndKeepsTheStagedFiles) {
  Install in;
  in.Stage("s1", "new app");
  in.Stage("s2", "new readme");
  const auto before = Tree(in.box.Dir());
  // The third entry's staged file is missing: its rename fails after two
  // files were already replaced.
  const StagedCommit c =
      CommitStagedFiles(in.box.Dir(), in.area.Handle(),
                        {{{"bin", "app.exe"}, "s1"}, {{"readme.txt"}, "s2"}, {{"new", "x.dat"}, "missing"}});
  EXPECT_FALSE(c.bOk);
  EXPECT_EQ(c.nFailed, 2u);
  EXPECT_EQ(in.box.Read("bin/app.exe"), "old app");
  EXPECT_EQ(in.box.Read("readme.txt"), "old readme");
  EXPECT_EQ(in.box.Read(std::string(CStagingArea::kDirName) + "/s1"), "new app");  // ready for a retry
  EXPECT_EQ(in.box.Read(std::string(CStagingArea::kDirName) + "/s2"), "new readme");
  std::set<std::string> after = Tree(in.box.Dir());
  after.erase("new/");  // created on the way, left empty
  EXPECT_EQ(after, before);
  // And the retry without the missing one goes through.
  EXPECT_TRUE(CommitStagedFiles(in.box.Dir(), in.area.Handle(), {{{"bin", "app.exe"}, "s1"}}).bOk);
  EXPECT_EQ(in.box.Read("bin/app.exe"), "new app");
}

// A release of more files and directories than the process may have files
// open: the commit holds a few directories at a time, never one per file.
TEST(StagedCommit, MoreFilesAndDirectoriesThanOpenFilesMayBe) {
  Install in;
  std::vector<StagedEntry> entries;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "s" + std::to_string(i);
    in.Stage(name, "file " + std::to_string(i));
    entries.push_back({{"d" + std::to_string(i / 2), "f" + std::to_string(i) + ".dat"}, name});
  }
  in.Stage("app", "new app");
  entries.push_back({{"bin", "app.exe"}, "app"});
  // Room for what is open now and a few more, not for one per file.
  const int nFirstFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(nFirstFree, 0);
  ::close(nFirstFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(nFirstFree) + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const StagedCommit c = CommitStagedFiles(in.box.Dir(), in.area.Handle(), entries);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(c.bOk) << "entry " << c.nFailed << ": " << std::strerror(c.nError);
  for (int i = 0; i < 300; i += 37)
    EXPECT_EQ(in.box.Read("d" + std::to_string(i / 2) + "/f" + std::to_string(i) + ".dat"),
              "file " + std::to_string(i));
  EXPECT_EQ(in.box.Read("d149/f299.dat"), "file 299");
  EXPECT_EQ(in.box.Read("bin/app.exe"), "new app");
  EXPECT_TRUE(fs::is_empty(in.box.Path(CStagingArea::kDirName)));
}

// An installed directory is found in whatever case the list spells it, in
// the other alphabets of the server's code page too: no twin appears, and
// the clean-up prunes the installed one.
TEST(StagedCommit, AnInstalledDirectoryIsTakenInAnyCaseByTheCommitAndTheCleanUp) {
  struct Case {
    const char* installed;
    const char* listed;
  };
  const Case cases[] = {
      {"data", "DATA"},         {"данные", "ДАННЫЕ"},  // Cyrillic
      {"Ёлка", "ёЛКА"},                                // Cyrillic with its outlier
      {"αρχειο", "ΑΡΧΕΙΟ"},                            // Greek
      {"ｄａｔａ", "ＤＡＴＡ"},                        // full-width Latin
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.listed);
    Install in;
    in.box.Write(std::string(k.installed) + "/old/stale.dat", "stale");
    in.box.Write(std::string(k.installed) + "/level.dat", "old level");
    in.Stage("s1", "new level");
    const StagedCommit c = CommitStagedFiles(in.box.Dir(), in.area.Handle(), {{{k.listed, "LEVEL.DAT"}, "s1"}});
    ASSERT_TRUE(c.bOk) << c.nError;
    EXPECT_FALSE(fs::exists(in.box.Path(k.listed)));
    EXPECT_EQ(in.box.Read(std::string(k.installed) + "/level.dat"), "new level");
    PruneManagedDir(in.box.Dir(), {k.listed}, {FoldCase(std::string(k.listed) + "/level.dat")});
    EXPECT_FALSE(fs::exists(in.box.Path(std::string(k.installed) + "/old")));
    EXPECT_TRUE(fs::exists(in.box.Path(std::string(k.installed) + "/level.dat")));
  }
}

// Directories are found case-blind and made once, however the entries spell
// them, updates included: an installed data/ takes what the list calls DATA.
TEST(StagedCommit, DirectoriesAreFoundCaseBlindAndMadeOnce) {
  Install in;
  in.box.Write("data/levels/old.dat", "installed");
  for (const char* name : {"s1", "s3", "s5", "s6"}) in.Stage(name, std::string("content of ") + name);
  const StagedCommit c = CommitStagedFiles(in.box.Dir(), in.area.Handle(),
                                           {{{"DATA", "Levels", "a.dat"}, "s1"},
                                            {{"Data", "levels", "b.dat"}, "s3"},
                                            {{"data", "LEVELS", "A.DAT"}, "s5"},
                                            {{"Bin", "app.exe"}, "s6"}});
  ASSERT_TRUE(c.bOk) << c.nError;
  EXPECT_FALSE(c.refusal);
  EXPECT_EQ(Tree(in.box.Path("data")),
            (std::set<std::string>{"levels/", "levels/a.dat", "levels/b.dat", "levels/old.dat"}));
  EXPECT_FALSE(fs::exists(in.box.Path("DATA")));
  EXPECT_EQ(in.box.Read("data/levels/a.dat"), "content of s5");  // the later entry of the same name
  EXPECT_EQ(in.box.Read("data/levels/b.dat"), "content of s3");
  EXPECT_EQ(in.box.Read("bin/app.exe"), "content of s6");
}

// An entry that cannot be written where it belongs refuses the whole
// release, named, before anything is replaced: the other entries' targets
// keep their old contents and nothing is written through the link.
TEST(StagedCommit, AnEntryThatCannotBeWrittenWhereItBelongsRefusesTheRelease) {
  struct Case {
    const char* what;
    RelPath path;
    RefusalReason reason;
  };
  const Case cases[] = {
      {"a link on the way", {"linked", "x.dat"}, RefusalReason::kLinkOnTheWay},
      {"a link deeper on the way", {"bin", "deep", "x.dat"}, RefusalReason::kLinkOnTheWay},
      {"a file on the way", {"blocker", "y.dat"}, RefusalReason::kFileOnTheWay},
      {"a name that is none", {"bin", "..", "z.dat"}, RefusalReason::kBadName},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CSandbox outside;
    Install in;
    ASSERT_EQ(::symlink(outside.Dir().c_str(), in.box.Path("linked").c_str()), 0);
    ASSERT_EQ(::symlink(outside.Dir().c_str(), in.box.Path("bin/deep").c_str()), 0);
    in.box.Write("blocker", "a file");
    in.Stage("s1", "new app");
    in.Stage("s2", "through the link");
    const StagedCommit c =
        CommitStagedFiles(in.box.Dir(), in.area.Handle(), {{{"bin", "app.exe"}, "s1"}, {k.path, "s2"}});
    EXPECT_FALSE(c.bOk);
    ASSERT_TRUE(c.refusal);
    EXPECT_EQ(c.refusal->nEntry, 1u);
    EXPECT_EQ(c.refusal->reason, k.reason);
    EXPECT_EQ(in.box.Read("bin/app.exe"), "old app");
    EXPECT_EQ(in.box.Read("blocker"), "a file");
    EXPECT_TRUE(fs::is_empty(outside.Dir()));
    EXPECT_EQ(Tree(in.box.Path(CStagingArea::kDirName)), (std::set<std::string>{"s1", "s2"}));
    // The same found before the commit, nothing made on the way.
    EXPECT_EQ(CheckPlacement(SystemDirOps(), in.box.Dir(), k.path), k.reason);
    EXPECT_EQ(CheckPlacement(SystemDirOps(), in.box.Dir(), {"new", "dir", "f.dat"}), std::nullopt);
    EXPECT_FALSE(fs::exists(in.box.Path("new")));
  }
}

// The system's operations, with a flush of one staged file failing (an I/O
// error of the device).
class CFailingFlush : public IDirOps {
 public:
  explicit CFailingFlush(std::string strFailing) : m_strFailing(std::move(strFailing)) {}
  CDirHandle OpenRoot(const std::string& d) override { return m_sys.OpenRoot(d); }
  CDirHandle OpenBelow(const CDirHandle& d, const RelPath& p, bool b) override { return m_sys.OpenBelow(d, p, b); }
  bool List(const CDirHandle& d, std::vector<DirEntry>& e) override { return m_sys.List(d, e); }
  bool IsPlainName(const std::string& n) override { return m_sys.IsPlainName(n); }
  bool Link(const CDirHandle& a, const std::string& f, const CDirHandle& b, const std::string& t) override {
    return m_sys.Link(a, f, b, t);
  }
  bool Rename(const CDirHandle& a, const std::string& f, const CDirHandle& b, const std::string& t) override {
    return m_sys.Rename(a, f, b, t);
  }
  bool Unlink(const CDirHandle& d, const std::string& n) override { return m_sys.Unlink(d, n); }
  bool Create(const CDirHandle& d, const std::string& n, const std::string& t) override {
    return m_sys.Create(d, n, t);
  }
  int FlushFiles(const CDirHandle& d, const std::vector<std::string>& names, size_t& nFailed) override {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == m_strFailing) {
        nFailed = i;
        return EIO;
      }
    }
    return m_sys.FlushFiles(d, names, nFailed);
  }
  bool MakeDir(const CDirHandle& d, const std::string& n, unsigned m) override { return m_sys.MakeDir(d, n, m); }
  CDirHandle OpenParent(const std::string& d, std::string& n) override { return m_sys.OpenParent(d, n); }
  bool Exchange(const CDirHandle& d, const std::string& a, const std::string& b) override {
    return m_sys.Exchange(d, a, b);
  }
  int FlushDir(const CDirHandle& d) override { return m_sys.FlushDir(d); }
  bool FlushVolume(const CDirHandle& d) override { return m_sys.FlushVolume(d); }

 private:
  IDirOps& m_sys = SystemDirOps();
  std::string m_strFailing;
};

// A staged file that cannot be flushed fails the commit before anything is
// replaced, naming that entry (not the first): the box's Ignore drops that
// file, and a retry without it goes through.
TEST(StagedCommit, AFlushFailureNamesItsEntryAndReplacesNothing) {
  const bool bWasDurable = DurableWrites();
  SetDurableWrites(true);
  Install in;
  in.Stage("s1", "new app");
  in.Stage("s2", "new readme");
  CFailingFlush ops("s2");
  const StagedCommit c =
      CommitStagedFilesWith(ops, in.box.Dir(), in.area.Handle(), {{{"bin", "app.exe"}, "s1"}, {{"readme.txt"}, "s2"}});
  EXPECT_FALSE(c.bOk);
  EXPECT_FALSE(c.refusal);
  EXPECT_EQ(c.nFailed, 1u);
  EXPECT_EQ(c.nError, EIO);
  EXPECT_EQ(in.box.Read("bin/app.exe"), "old app");
  EXPECT_EQ(in.box.Read("readme.txt"), "old readme");
  EXPECT_EQ(Tree(in.box.Path(CStagingArea::kDirName)), (std::set<std::string>{"s1", "s2"}));
  EXPECT_TRUE(CommitStagedFilesWith(ops, in.box.Dir(), in.area.Handle(), {{{"bin", "app.exe"}, "s1"}}).bOk);
  EXPECT_EQ(in.box.Read("bin/app.exe"), "new app");
  SetDurableWrites(bWasDurable);
}

// The state a kill leaves: the journal of two entries, the first one done
// (its old file linked aside, its new file in place), the second not.
void KilledMidCommit(Install& in, bool bDoneMark) {
  in.Stage("s1", "new app");
  in.Stage("s2", "new readme");
  const std::string area = in.box.Path(CStagingArea::kDirName) + "/";
  in.box.Write(std::string(CStagingArea::kDirName) + (bDoneMark ? "/journal.done" : "/journal"),
               "s1\told-0\tbin/app.exe\ns2\told-1\treadme.txt\n");
  ASSERT_EQ(::link(in.box.Path("bin/app.exe").c_str(), (area + "old-0").c_str()), 0);
  ASSERT_EQ(::rename((area + "s1").c_str(), in.box.Path("bin/app.exe").c_str()), 0);
  if (bDoneMark) {
    ASSERT_EQ(::link(in.box.Path("readme.txt").c_str(), (area + "old-1").c_str()), 0);
    ASSERT_EQ(::rename((area + "s2").c_str(), in.box.Path("readme.txt").c_str()), 0);
  }
}

TEST(StagedCommit, AKilledCommitIsUndoneAtTheNextOpen) {
  Install in;
  KilledMidCommit(in, false);
  ASSERT_EQ(in.box.Read("bin/app.exe"), "new app");  // the mix a kill leaves
  CStagingArea next;
  ASSERT_TRUE(next.Open(in.box.Dir()));
  RecoverStagedCommit(in.box.Dir(), next.Handle());
  EXPECT_EQ(in.box.Read("bin/app.exe"), "old app");
  EXPECT_EQ(in.box.Read("readme.txt"), "old readme");
  EXPECT_EQ(Tree(in.box.Path(CStagingArea::kDirName)), (std::set<std::string>{"s1", "s2"}));
}

TEST(StagedCommit, AKilledCommitPastItsDoneMarkIsFinished) {
  Install in;
  KilledMidCommit(in, true);
  CStagingArea next;
  ASSERT_TRUE(next.Open(in.box.Dir()));
  RecoverStagedCommit(in.box.Dir(), next.Handle());
  EXPECT_EQ(in.box.Read("bin/app.exe"), "new app");
  EXPECT_EQ(in.box.Read("readme.txt"), "new readme");
  EXPECT_TRUE(fs::is_empty(in.box.Path(CStagingArea::kDirName)));
}

// A kill after each step of a commit, in the order CommitStagedFiles takes
// them (two files replaced, one new): the next open gives the earlier
// installation or the new one, whole, and leaves no journal or backup.
TEST(StagedCommit, AKillAfterAnyStepLeavesTheOldOrTheNewInstallationWhole) {
  using Step = std::function<void(Install&)>;
  auto area = [](Install& in, const std::string& name) { return in.Staged(name); };
  auto link = [&](const std::string& target, const std::string& backup) {
    return Step([=](Install& in) { ASSERT_EQ(::link(in.box.Path(target).c_str(), area(in, backup).c_str()), 0); });
  };
  auto move = [&](const std::string& staged, const std::string& target) {
    return Step([=](Install& in) { ASSERT_EQ(::rename(area(in, staged).c_str(), in.box.Path(target).c_str()), 0); });
  };
  auto unlink = [&](const std::string& name) {
    return Step([=](Install& in) { ASSERT_EQ(::unlink(area(in, name).c_str()), 0); });
  };
  const std::vector<Step> steps = {
      [](Install& in) {
        // Prepared: the replacing file takes the replaced one's permissions.
        ASSERT_EQ(::chmod(in.Staged("s1").c_str(), 0755), 0);
        in.box.Write(std::string(CStagingArea::kDirName) + "/journal",
                     "s1\told-0\tbin/app.exe\ns2\told-1\treadme.txt\ns3\t\tdata/new.dat\n");
        fs::create_directories(in.box.Path("data"));
      },
      link("bin/app.exe", "old-0"),
      move("s1", "bin/app.exe"),
      link("readme.txt", "old-1"),
      move("s2", "readme.txt"),
      move("s3", "data/new.dat"),
      [](Install& in) { ASSERT_EQ(::rename(in.Staged("journal").c_str(), in.Staged("journal.done").c_str()), 0); },
      unlink("old-0"),
      unlink("old-1"),
      unlink("journal.done"),
  };
  const size_t nDone = 7;  // steps taken once the done mark is there
  for (size_t k = 0; k <= steps.size(); ++k) {
    SCOPED_TRACE(k);
    Install in;
    in.Stage("s1", "new app");
    in.Stage("s2", "new readme");
    in.Stage("s3", "new data");
    for (size_t i = 0; i < k; ++i) steps[i](in);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    CStagingArea next;
    ASSERT_TRUE(next.Open(in.box.Dir()));
    RecoverStagedCommit(in.box.Dir(), next.Handle());
    const bool bNew = k >= nDone;
    EXPECT_EQ(in.box.Read("bin/app.exe"), bNew ? "new app" : "old app");
    EXPECT_EQ(in.box.Read("readme.txt"), bNew ? "new readme" : "old readme");
    EXPECT_EQ(fs::exists(in.box.Path("data/new.dat")), bNew);
    if (bNew) {
      EXPECT_EQ(in.box.Read("data/new.dat"), "new data");
    }
    // Undone, the staged files are kept for the next try; finished, nothing.
    const std::set<std::string> kept = bNew ? std::set<std::string>{} : std::set<std::string>{"s1", "s2", "s3"};
    EXPECT_EQ(Tree(in.box.Path(CStagingArea::kDirName)), kept);
    struct stat st {};
    ASSERT_EQ(::stat(in.box.Path("bin/app.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

// What the install directory holds of a release of kFiles files "<old|new> i":
// the number of new ones, -1 when a file is missing or something else.
int NewFiles(const CSandbox& box, int nFiles) {
  int nNew = 0;
  for (int i = 0; i < nFiles; ++i) {
    const std::string text = box.Read("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat");
    if (text == "new " + std::to_string(i))
      ++nNew;
    else if (text != "old " + std::to_string(i))
      return -1;
  }
  return nNew;
}

// kill -9 while a large update is being committed, at the moments below:
// whenever the kill comes, the install directory holds the old
// release or the new one, whole, before any run settles anything (a program
// started meanwhile sees no mix); the next run's settling leaves it whole
// and nothing of the commit behind.
TEST(StagedCommit, AKillDuringTheCommitNeverShowsAMixedTree) {
  constexpr int kFiles = 2000;
  constexpr int kRounds = 6;
  int nMixed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    CSandbox box;
    for (int i = 0; i < kFiles; ++i)
      box.Write("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat", "old " + std::to_string(i));
    box.Write("theirs.txt", "not ours");
    CStagingArea area;
    ASSERT_TRUE(area.Open(box.Dir()));
    std::vector<StagedEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "s" + std::to_string(i), text = "new " + std::to_string(i);
      auto w = area.Create(name);
      ASSERT_TRUE(w && w->Write(text.data(), text.size()) && w->Finish());
      entries.push_back({{"d" + std::to_string(i / 100), "f" + std::to_string(i) + ".dat"}, name});
    }
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify, 0);
    const std::string inst = box.Dir().substr(0, box.Dir().size() - 1);
    const std::string parent = inst.substr(0, inst.rfind('/')), instName = inst.substr(inst.rfind('/') + 1);
    const int wdArea = ::inotify_add_watch(inotify, box.Path(CStagingArea::kDirName).c_str(), IN_CREATE);
    const int wdFirst = ::inotify_add_watch(inotify, box.Path("d0").c_str(), IN_MOVED_TO);
    const int wdParent = ::inotify_add_watch(inotify, parent.c_str(), IN_MOVED_TO | IN_MOVED_FROM);
    ASSERT_TRUE(wdArea >= 0 && wdFirst >= 0 && wdParent >= 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // As the installer runs by default: no flush waited for.
      SetDurableWrites(false);
      CommitStagedFiles(box.Dir(), area.Handle(), entries);
      ::_exit(0);
    }
    // The first file put in place when they go one by one; for the one-step
    // exchange, its journal (the tree is being built) in every other round,
    // the exchange itself (the old tree is being removed) in the others.
    bool bSeen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bSeen && std::chrono::steady_clock::now() < deadline) {
      pollfd p{inotify, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(inotify, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        const std::string name = e->len ? e->name : "";
        bSeen = bSeen || (e->wd == wdFirst && name == "f0.dat") ||
                (round % 2 == 0 && e->wd == wdArea && name == "swap") ||
                (round % 2 == 1 && e->wd == wdParent && name == instName);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(inotify);
    ASSERT_TRUE(bSeen) << "no journal appeared";
    const int nNew = NewFiles(box, kFiles);
    if (nNew != 0 && nNew != kFiles) ++nMixed;
    EXPECT_EQ(box.Read("theirs.txt"), "not ours");
    // The next run settles it, whole, and leaves nothing of the commit.
    CStagingArea next;
    ASSERT_TRUE(next.Open(box.Dir()));
    RecoverStagedCommit(box.Dir(), next.Handle());
    const int nSettled = NewFiles(box, kFiles);
    EXPECT_TRUE(nSettled == 0 || nSettled == kFiles) << nSettled;
    EXPECT_EQ(box.Read("theirs.txt"), "not ours");
    EXPECT_FALSE(fs::exists(parent + "/." + instName + ".veltroy-new"));
  }
  EXPECT_EQ(nMixed, 0) << "of " << kRounds << " kills";
}

// The one-step exchange keeps what is not the release's exactly as it was:
// the same files (hard links of them), directories with their permissions,
// and the lock file still held.
TEST(StagedCommit, TheExchangedTreeKeepsWhatIsNotTheReleases) {
  Install in;
  in.box.Write("saves/slot1.sav", "my game");
  in.box.Write("bin/plugin.cfg", "their config");
  ::chmod(in.box.Path("saves").c_str(), 0700);
  struct stat before {};
  ASSERT_EQ(::stat(in.box.Path("saves/slot1.sav").c_str(), &before), 0);
  struct stat rootBefore {};
  ASSERT_EQ(::stat(in.box.Dir().c_str(), &rootBefore), 0);
  in.Stage("s1", "new app");
  ASSERT_TRUE(CommitStagedFiles(in.box.Dir(), in.area.Handle(), {{{"bin", "app.exe"}, "s1"}}).bOk);
  struct stat after {
  }, rootAfter{}, saves{};
  ASSERT_EQ(::stat(in.box.Path("saves/slot1.sav").c_str(), &after), 0);
  ASSERT_EQ(::stat(in.box.Dir().c_str(), &rootAfter), 0);
  EXPECT_NE(rootAfter.st_ino, rootBefore.st_ino);  // exchanged in one step
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(in.box.Read("bin/plugin.cfg"), "their config");
  EXPECT_EQ(in.box.Read("bin/app.exe"), "new app");
  EXPECT_EQ(in.box.Read("readme.txt"), "old readme");
  ASSERT_EQ(::stat(in.box.Path("saves").c_str(), &saves), 0);
  EXPECT_EQ(saves.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(in.box.Path("bin/app.exe").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u);
}

// A program running with its working directory in the tree would be left in
// the old one by an exchange: the files go in one by one instead.
TEST(StagedCommit, NoExchangeUnderARunningProgramsWorkingDirectory) {
  Install in;
  int hold[2], ready[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(hold[1]);
    char c = 'x';
    if (::chdir(in.box.Path("bin").c_str()) == 0 && ::write(ready[1], &c, 1) == 1) (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // it is in the tree
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(in.box.Dir().c_str(), &before), 0);
  in.Stage("s1", "new app");
  EXPECT_TRUE(CommitStagedFiles(in.box.Dir(), in.area.Handle(), {{{"bin", "app.exe"}, "s1"}}).bOk);
  ASSERT_EQ(::stat(in.box.Dir().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(in.box.Read("bin/app.exe"), "new app");
  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(hold[0]);
  ::close(ready[0]);
}

// A kill right after the exchange: the next run moves over what appeared in
// the old tree after it was mirrored, and a file replaced there meanwhile
// that is not the release's (a program saving its settings by renaming a new
// copy over them), then removes the old tree.
TEST(StagedCommit, AfterAnExchangeWhatChangedInTheOldTreeMeanwhileIsKept) {
  Install in;  // the new tree, in place
  in.box.Write("saves/slot.sav", "mirrored");
  const std::string inst = in.box.Dir().substr(0, in.box.Dir().size() - 1);
  const std::string sibling =
      inst.substr(0, inst.rfind('/') + 1) + "." + inst.substr(inst.rfind('/') + 1) + ".veltroy-new";
  for (const char* f : {"bin/app.exe", "readme.txt", "saves/slot.sav"}) {
    fs::create_directories(fs::path(sibling + "/" + f).parent_path());
    fs::create_hard_link(in.box.Path(f), sibling + "/" + f);
  }
  // Meanwhile in the old tree: a new file, a file saved anew, and the
  // release's own file in its old version.
  std::ofstream(sibling + "/late.txt") << "late";
  fs::remove(sibling + "/saves/slot.sav");
  std::ofstream(sibling + "/saves/slot.sav") << "saved meanwhile";
  fs::remove(sibling + "/bin/app.exe");
  std::ofstream(sibling + "/bin/app.exe") << "the old app";
  in.box.Write(std::string(CStagingArea::kDirName) + "/swapped", "bin/app.exe\n");
  RecoverStagedCommit(in.box.Dir(), in.area.Handle());
  EXPECT_EQ(in.box.Read("late.txt"), "late");
  EXPECT_EQ(in.box.Read("saves/slot.sav"), "saved meanwhile");
  EXPECT_EQ(in.box.Read("bin/app.exe"), "old app");  // the new tree's (the fixture's) version
  EXPECT_EQ(in.box.Read("readme.txt"), "old readme");
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_TRUE(fs::is_empty(in.box.Path(CStagingArea::kDirName)));
}

TEST(StagedCommit, AJournalNamingPathsOutsideIsIgnored) {
  CSandbox outside;
  outside.Write("victim.txt", "mine");
  Install in;
  in.box.Write(std::string(CStagingArea::kDirName) + "/journal", "s9\t\t../../victim.txt\nx/y\t\tbin/app.exe\n");
  CStagingArea next;
  ASSERT_TRUE(next.Open(in.box.Dir()));
  RecoverStagedCommit(in.box.Dir(), next.Handle());
  EXPECT_EQ(outside.Read("victim.txt"), "mine");
  EXPECT_EQ(in.box.Read("bin/app.exe"), "old app");
}

}  // namespace
}  // namespace veltroy
