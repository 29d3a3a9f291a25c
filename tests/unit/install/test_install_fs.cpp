/*
 * Runs the install's file operations on real directories, with a new sandbox for each test or
 * table row. Writes below the install directory go through WriteFileBelow or a CInstallBatch,
 * where Add stages a file under a temporary name and Commit puts it in place; WriteFileAtomically
 * writes a single path. The tests then look at the disk itself for contents, modes, names and
 * leftovers. Pruning and the ini functions are held to the same rule as the writers: a symbolic
 * link is never followed out of the directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "install/cleanup.h"
#include "install/ini_file.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/install_fs.h"
#include "sandbox.h"

using namespace veltroy;
using veltroy::test::CSandbox;

namespace {
// The base directory is passed with a trailing slash and the target as separate segments, so each
// segment can be checked on the way down. An empty text is a write of zero bytes.
WriteResult Put(const CSandbox& box, const std::string& sub, const RelPath& rel, const std::string& text) {
  return WriteFileBelow(box.Path(sub) + "/", rel, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}
}  // namespace

TEST(InstallFs, WritesThroughTemporaryNamesAndCreatesDirectories) {
  CSandbox box;
  box.Write("inst/old.txt", "old");
  EXPECT_EQ(Put(box, "inst", {"A", "B", "f.txt"}, "hello"), WriteResult::kOk);
  EXPECT_EQ(box.Read("inst/A/B/f.txt"), "hello");
  // Zero bytes are valid content: the old text has to go, and the write must not be skipped as
  // having nothing to do.
  EXPECT_EQ(Put(box, "inst", {"old.txt"}, ""), WriteResult::kOk);
  EXPECT_EQ(box.Read("inst/old.txt"), "");
  // No temporary file is left behind.
  int count = 0;
  // Counts regular files at every depth, so a temporary file left beside either target would make
  // it three.
  for (auto& e : std::filesystem::recursive_directory_iterator(box.Path("inst"))) count += e.is_regular_file();
  EXPECT_EQ(count, 2);
}

TEST(InstallFs, ReplacedExecutableStaysExecutable) {
  CSandbox box;
  box.Write("inst/run.sh", "#!/bin/sh\n");
  ::chmod(box.Path("inst/run.sh").c_str(), 0755);
  // The new content arrives as another file under a temporary name, so the old file's mode has to
  // be carried over to it or the script would lose its execute bits.
  EXPECT_EQ(Put(box, "inst", {"run.sh"}, "#!/bin/sh\necho\n"), WriteResult::kOk);
  struct stat st {};
  ASSERT_EQ(::stat(box.Path("inst/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(InstallFs, SymbolicLinkOnTheWayIsRefusedAndNothingIsWrittenOutside) {
  CSandbox box;
  std::filesystem::create_directories(box.Path("inst"));
  std::filesystem::create_directories(box.Path("outside"));
  std::filesystem::create_directory_symlink(box.Path("outside"), box.Path("inst/link"));
  // A link in a directory segment gives kRefused even though it leads to a real directory;
  // following it would put f.txt into outside.
  EXPECT_EQ(Put(box, "inst", {"link", "f.txt"}, "x"), WriteResult::kRefused);
  EXPECT_FALSE(box.Exists("outside/f.txt"));
  // A file where a directory is expected is refused too.
  box.Write("inst/plain", "p");
  EXPECT_EQ(Put(box, "inst", {"plain", "f.txt"}, "x"), WriteResult::kRefused);
}

// Only the last segment may be a link, since replacing the name changes the link itself and leaves
// what it points at alone.
TEST(InstallFs, SymbolicLinkAsTargetIsReplacedNotFollowed) {
  CSandbox box;
  box.Write("outside/secret", "keep");
  std::filesystem::create_directories(box.Path("inst"));
  std::filesystem::create_symlink(box.Path("outside/secret"), box.Path("inst/f.txt"));
  EXPECT_EQ(Put(box, "inst", {"f.txt"}, "new"), WriteResult::kOk);
  EXPECT_EQ(box.Read("outside/secret"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(box.Path("inst/f.txt")));
  EXPECT_EQ(box.Read("inst/f.txt"), "new");
}

TEST(InstallFs, DirectoryInTheWayOfAFileFails) {
  CSandbox box;
  std::filesystem::create_directories(box.Path("inst/f.txt"));
  // A directory at the target's own name gives kFailed, unlike an unsuitable segment on the way to
  // it, which gives kRefused.
  EXPECT_EQ(Put(box, "inst", {"f.txt"}, "x"), WriteResult::kFailed);
}

TEST(Prune, KeepsListedFilesAtAnyDepthAndRemovesTheRest) {
  CSandbox box;
  for (const char* f : {"inst/keep.txt", "inst/stale.txt", "inst/Sub/Deep/kept.dat", "inst/Sub/Deep/stale.dat",
                        "inst/Sub/stale2", "inst/Gone/a/b/c.txt", "inst/CASE.TXT", "outside/victim"})
    box.Write(f, "x");
  std::filesystem::create_directory_symlink(box.Path("outside"), box.Path("inst/dirlink"));
  std::filesystem::create_symlink(box.Path("outside/victim"), box.Path("inst/filelink"));
  // Kept paths are relative to the install directory, in lower case and joined with slashes; names
  // on disk are compared without regard to case, so case.txt keeps CASE.TXT.
  std::set<std::string> kept = {"keep.txt", "sub/deep/kept.dat", "case.txt"};
  // The empty path makes the install directory itself the managed one. Gone disappears as a whole
  // because nothing below it is kept, and the two links are removed as entries while
  // outside/victim stays.
  PruneManagedDir(box.Dir() + "inst/", {}, kept);
  for (const char* f : {"inst/keep.txt", "inst/Sub/Deep/kept.dat", "inst/CASE.TXT", "outside/victim"})
    EXPECT_TRUE(box.Exists(f)) << f;
  for (const char* f :
       {"inst/stale.txt", "inst/Sub/Deep/stale.dat", "inst/Sub/stale2", "inst/Gone", "inst/dirlink", "inst/filelink"})
    EXPECT_FALSE(box.Exists(f)) << f;
}

TEST(Prune, ManagedSubDirectoryIsFoundCaseBlindAndOthersAreLeftAlone) {
  CSandbox box;
  for (const char* f : {"inst/Plugins/old.dll", "inst/Plugins/new.dll", "inst/other.txt"}) box.Write(f, "x");
  // The kept path still starts at the install directory, not at the managed one: plugins/new.dll,
  // not new.dll. Files outside Plugins stay although the set does not list them.
  PruneManagedDir(box.Dir() + "inst/", {"PLUGINS"}, {"plugins/new.dll"});
  EXPECT_FALSE(box.Exists("inst/Plugins/old.dll"));
  EXPECT_TRUE(box.Exists("inst/Plugins/new.dll"));
  EXPECT_TRUE(box.Exists("inst/other.txt"));
  // A managed directory that is a link is not followed.
  box.Write("outside/x", "x");
  std::filesystem::create_directory_symlink(box.Path("outside"), box.Path("inst/Linked"));
  // With nothing kept, following the link would delete outside/x.
  PruneManagedDir(box.Dir() + "inst/", {"LINKED"}, {});
  EXPECT_TRUE(box.Exists("outside/x"));
}

TEST(DirectoryState, EmptyMissingAndEntries) {
  CSandbox box;
  // A missing directory counts as empty, so a caller cannot tell the two apart by this answer.
  EXPECT_TRUE(DirectoryIsEmpty(box.Path("missing")));
  std::filesystem::create_directories(box.Path("empty"));
  EXPECT_TRUE(DirectoryIsEmpty(box.Path("empty")));
  box.Write("full/.hidden", "");
  EXPECT_FALSE(DirectoryIsEmpty(box.Path("full")));
  EXPECT_TRUE(EntryExists(box.Path("full/.hidden")));
  // A directory does not count as an existing entry here, though the hidden file inside it does.
  EXPECT_FALSE(EntryExists(box.Path("full")));
}

TEST(IniFile, SetsOneKeyAndKeepsEverythingElse) {
  CSandbox box;
  const std::string ini = box.Path("setupinfo.ini");
  // The file does not exist yet: the first write has to create both it and the section.
  EXPECT_TRUE(WriteIniValue(ini, "setup", "ChannelId", "48"));
  EXPECT_EQ(ReadIniValue(ini, "setup", "ChannelId"), "48");
  box.Write("setupinfo.ini", "[other]\nkey=value\n\n[setup]\nChannelId=7\nLang=zh\n");
  EXPECT_TRUE(WriteIniValue(ini, "setup", "ChannelId", "48"));
  EXPECT_EQ(ReadIniValue(ini, "setup", "ChannelId"), "48");
  EXPECT_EQ(ReadIniValue(ini, "setup", "Lang"), "zh");
  EXPECT_EQ(ReadIniValue(ini, "other", "key"), "value");
  // The last argument is what a missing key gives back.
  EXPECT_EQ(ReadIniValue(ini, "setup", "Missing", "d"), "d");
}

namespace {
// The names directly in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  // Lists subdirectories and hidden files too, so a leftover temporary name shows up. Sorting is
  // by byte value, upper case before lower: DATA comes before Data, and expected lists must follow
  // that order.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

// Case-preserving, case-blind: an entry that exists in any case is used as
// it is on disk; a new one gets the case it was given; never two entries
// that differ only in case.
TEST(InstallFsCase, SegmentsAndNamesAreFoundCaseBlind) {
  // Each row is traced on disk: with Plugins/filelist.dat present, a write to PLUGINS/a.dll must
  // land in Plugins/a.dll, and top must still hold the one name Plugins. The row with both Data
  // and DATA needs a case-sensitive file system.
  struct Case {
    std::vector<const char*> before;  // files made first
    RelPath path;
    const char* want;                     // where the text lands
    std::vector<std::string> top, inDir;  // the install directory and want's directory afterwards
  } cases[] = {
      {{"Plugins/filelist.dat"}, {"PLUGINS", "a.dll"}, "Plugins/a.dll", {"Plugins"}, {"a.dll", "filelist.dat"}},
      {{"brushes/x.png"}, {"BRUSHES", "y.png"}, "brushes/y.png", {"brushes"}, {"x.png", "y.png"}},
      {{}, {"NewDir", "Sub", "f.txt"}, "NewDir/Sub/f.txt", {"NewDir"}, {"f.txt"}},
      {{"Readme.TXT"}, {"readme.txt"}, "Readme.TXT", {"Readme.TXT"}, {"Readme.TXT"}},
      {{"data/Levels/l.dat"}, {"DATA", "LEVELS", "L.DAT"}, "data/Levels/l.dat", {"data"}, {"l.dat"}},
      // Both exist already (made by something else): the exact name wins.
      {{"Data/f", "DATA/f"}, {"DATA", "f"}, "DATA/f", {"DATA", "Data"}, {"f"}},
  };
  for (const auto& c : cases) {
    CSandbox box;
    // Made explicitly because a row without earlier files would otherwise have no install
    // directory.
    std::filesystem::create_directories(box.Path("inst"));
    for (const char* f : c.before) box.Write(std::string("inst/") + f, "old");
    ASSERT_EQ(Put(box, "inst", c.path, "new"), WriteResult::kOk) << c.want;
    EXPECT_EQ(box.Read(std::string("inst/") + c.want), "new") << c.want;
    EXPECT_EQ(Names(box.Path("inst")), c.top) << c.want;
    EXPECT_EQ(Names(std::filesystem::path(box.Path(std::string("inst/") + c.want)).parent_path().string()), c.inDir)
        << c.want;
  }
}

TEST(InstallFsCase, NamesDifferingOnlyInCaseInOneBatchMakeOneEntry) {
  CSandbox box;
  std::filesystem::create_directories(box.Path("inst"));
  CInstallBatch batch(box.Dir() + "inst/");
  const std::string a = "first", b = "second";
  ASSERT_EQ(batch.Add({"Dir", "a.txt"}, reinterpret_cast<const uint8_t*>(a.data()), a.size()), WriteResult::kOk);
  // At this point a.txt is only staged and not yet on disk under its own name, so matching names
  // against the directory alone would not find it.
  ASSERT_EQ(batch.Add({"DIR", "A.TXT"}, reinterpret_cast<const uint8_t*>(b.data()), b.size()), WriteResult::kOk);
  // There is one result per Add, in the order added; the file that was overwritten by the later
  // one still reports kOk.
  EXPECT_EQ(batch.Commit(), (std::vector<WriteResult>{WriteResult::kOk, WriteResult::kOk}));
  EXPECT_EQ(Names(box.Path("inst")), std::vector<std::string>{"Dir"});
  EXPECT_EQ(Names(box.Path("inst/Dir")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(box.Read("inst/Dir/a.txt"), "second");  // the later one, as written in order
}

// The atomic writer in batches larger than the descriptors it keeps open:
// every file in place, no temporary name left, permissions as asked.
TEST(AtomicWriter, BatchesReplaceEveryFileAndLeaveNoTemporaryName) {
  CSandbox box;
  // The same formula places the files added below, so f0 to f49 are replaced and f50 to f149 are
  // new.
  for (int i = 0; i < 50; ++i) box.Write("inst/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "old");
  CInstallBatch batch(box.Dir() + "inst/");
  for (int i = 0; i < 150; ++i) {
    // This string is gone at the end of each round, so Add must have taken its bytes before it
    // returns; Commit cannot go back to the pointer.
    const std::string text = "new " + std::to_string(i);
    ASSERT_EQ(batch.Add({"d" + std::to_string(i % 3), "f" + std::to_string(i)},
                        reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              WriteResult::kOk);
  }
  std::vector<WriteResult> results = batch.Commit();
  EXPECT_EQ(results, std::vector<WriteResult>(150, WriteResult::kOk));
  size_t count = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(box.Path("inst"))) {
    if (!e.is_regular_file()) continue;
    ++count;
    EXPECT_FALSE(IsWriterTemporaryName(e.path().filename().string())) << e.path();
  }
  // 150 and not 200, since 50 of the writes replaced a file.
  EXPECT_EQ(count, 150u);
  // 49 % 3 = 1 puts f49, a replaced file, into d1; 149 % 3 = 2 puts f149, a new one, into d2.
  EXPECT_EQ(box.Read("inst/d1/f49"), "new 49");
  EXPECT_EQ(box.Read("inst/d2/f149"), "new 149");
}

TEST(AtomicWriter, UncommittedBatchLeavesTheOldFileAndNoTemporary) {
  CSandbox box;
  box.Write("inst/f.txt", "old");
  {
    // The inner scope ends without a Commit, so the batch's destructor has to remove the staged
    // file.
    CInstallBatch batch(box.Dir() + "inst/");
    const std::string text = "new";
    ASSERT_EQ(batch.Add({"f.txt"}, reinterpret_cast<const uint8_t*>(text.data()), text.size()), WriteResult::kOk);
    // Staged under a temporary name only.
    EXPECT_EQ(box.Read("inst/f.txt"), "old");
    std::vector<std::string> names = Names(box.Path("inst"));
    // The target and its staged copy, in the same directory.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(IsWriterTemporaryName(names[0]) || IsWriterTemporaryName(names[1]));
  }
  EXPECT_EQ(Names(box.Path("inst")), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(box.Read("inst/f.txt"), "old");
}

TEST(AtomicWriter, AccessModes) {
  CSandbox box;
  std::filesystem::create_directories(box.Path("d"));
  // The umask belongs to the whole process and decides the modes below, so it is fixed here and
  // put back at the end.
  const ::mode_t old = ::umask(022);
  const std::string text = "x";
  auto mode = [&](const char* name) {
    struct stat st {};
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a lambda returning
    // the mode does not allow.
    EXPECT_EQ(::stat(box.Path(name).c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  };
  ASSERT_TRUE(WriteFileAtomically(box.Path("d/private"), text.data(), text.size(), FileAccess::kPrivate));
  EXPECT_EQ(mode("d/private"), 0600u);
  ASSERT_TRUE(WriteFileAtomically(box.Path("d/run"), text.data(), text.size(), FileAccess::kExecutable));
  EXPECT_EQ(mode("d/run"), 0755u);
  ASSERT_TRUE(WriteFileAtomically(box.Path("d/plain"), text.data(), text.size()));
  // 0666 less the umask 022 gives 0644, as 0777 less 022 gives the 0755 above.
  EXPECT_EQ(mode("d/plain"), 0644u);
  ::umask(old);
  // The directory is not created for the caller here, unlike the segments of a path given to
  // WriteFileBelow.
  EXPECT_FALSE(WriteFileAtomically(box.Path("missing/f"), text.data(), text.size()));
}

// A killed writer's temporary files are removed by the next write into
// their directory, and only those: the name must be the writer's and its
// process gone.
TEST(AtomicWriter, LeftoversOfAGoneWriterAreRemovedAndNothingElse) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the test process, which would
  // otherwise run or be flushed twice.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is waited for, an exited child remains as a zombie and its pid still exists.
  ASSERT_EQ(::waitpid(child, &status, 0), child);  // its pid names a process that is gone
  const std::string gone = ".veltroy-tmp-" + std::to_string(child) + "-7";
  // This process is running, so a file with its pid may belong to a write still under way and has
  // to stay.
  const std::string alive = ".veltroy-tmp-" + std::to_string(::getpid()) + "-999999";
  struct {
    const char* name;
    bool bRemoved;
  } table[] = {
      {gone.c_str(), true},     {alive.c_str(), false},        {"foo.part", false},
      {".veltroy-tmp-", false}, {".veltroy-tmp-12x-1", false}, {".veltroy-9-1.part", false},
  };
  // Both ways of writing must clean up: WriteFileBelow in a subdirectory, and WriteFileAtomically
  // on a plain path.
  for (const char* where : {"inst/Sub", "desktop"}) {
    CSandbox box;
    for (const auto& t : table) box.Write(std::string(where) + "/" + t.name, "left");
    const std::string text = "new";
    if (std::string(where) == "desktop")
      ASSERT_TRUE(WriteFileAtomically(box.Path("desktop/x.desktop"), text.data(), text.size()));
    else
      ASSERT_EQ(Put(box, "inst", {"Sub", "f"}, text), WriteResult::kOk);
    for (const auto& t : table)
      EXPECT_EQ(box.Exists(std::string(where) + "/" + t.name), !t.bRemoved) << where << " " << t.name;
  }
  // The name alone decides here, not whether the process lives: a running writer's staged file is
  // recognised in the same way.
  EXPECT_TRUE(IsWriterTemporaryName(gone));
  EXPECT_FALSE(IsWriterTemporaryName("foo.part"));
}

// setupinfo.ini is never read or written through a symbolic link: the link
// is replaced, the file it pointed at stays as it was.
TEST(IniFile, LinkInItsPlaceIsReplacedNotFollowed) {
  CSandbox box;
  box.Write("secret", "[setup]\nToken=private\n");
  ::chmod(box.Path("secret").c_str(), 0600);
  std::filesystem::create_symlink(box.Path("secret"), box.Path("setupinfo.ini"));
  EXPECT_TRUE(WriteIniValue(box.Path("setupinfo.ini"), "setup", "ChannelId", "48"));
  EXPECT_FALSE(std::filesystem::is_symlink(box.Path("setupinfo.ini")));
  // Setting one key keeps the rest of the file, so reading the old content through the link would
  // have copied the token into the new file.
  EXPECT_EQ(box.Read("setupinfo.ini").find("private"), std::string::npos);
  EXPECT_EQ(ReadIniValue(box.Path("setupinfo.ini"), "setup", "ChannelId"), "48");
  EXPECT_EQ(box.Read("secret"), "[setup]\nToken=private\n");
  // Reading through a link gives the default too.
  std::filesystem::remove(box.Path("setupinfo.ini"));
  std::filesystem::create_symlink(box.Path("secret"), box.Path("setupinfo.ini"));
  // The key does exist behind the link, so getting the default shows that the link was not opened.
  EXPECT_EQ(ReadIniValue(box.Path("setupinfo.ini"), "setup", "Token", "none"), "none");
}
