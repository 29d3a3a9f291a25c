// The installer's own client socket through list and files against the
// server, with the server's cipher on and off, by every method.
#include <gtest/gtest.h>

#include <map>

#include "app/build_config.h"
#include "msg/cipher.h"
#include "platform/codepage.h"
#include "platform/event_loop.h"
#include "probe/sim_install.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

// Plays a whole install inside the test process against a server in another process, and compares
// what arrived with what was put in the tree. The simulated installer runs on a poll loop: Start
// sets it going, Run drives it, its end callback quits the loop with 0 and a 20-second timer quits
// it with 1. A 0 from Run therefore tells that the install ended, and Succeeded tells how. The
// first test varies compression method and cipher, the second the cipher tables.
TEST(ServerWithClientSocket, InstallerSocketReceivesListAndEveryFile) {
  TempDir dir;
  const std::string strGame = Compressible(3'000'000), strBlob = Random(300'000, 9);
  dir.Write("tree/Game.exe", strGame);
  dir.Write("tree/数据/blob.bin", strBlob);
  // Small files too: whether a compressed envelope survives the cipher must
  // not depend on how many of its bytes fall in the clear tail.
  const std::string strA = Compressible(1000), strB = Compressible(4093), strC = Random(777, 3);
  dir.Write("tree/a.txt", strA);
  dir.Write("tree/b.txt", strB);
  dir.Write("tree/c.bin", strC);
  // Five methods by two cipher settings make ten rounds, each with a server and a loop of its own
  // over the same tree.
  for (const char* pszMethod : {"auto", "stored", "lzo", "gzip", "zlib"})
    for (const char* pszCipher : {"", "--cipher"}) {
      SCOPED_TRACE(std::string(pszMethod) + (*pszCipher ? " cipher" : " clear"));
      std::vector<std::string> args = {"--listen",  "127.0.0.1:0", "--group", "13",
                                       "--product", "5356",        "--files", (dir.Path() / "tree").string(),
                                       "--method",  pszMethod};
      if (*pszCipher) args.push_back(pszCipher);
      ServerProcess srv;
      ASSERT_TRUE(srv.Start(args, dir.Path() / "server.log")) << srv.Log();

      auto pLoop = MakePollLoop();
      probe::SimInstallOptions opts;
      opts.nPort = srv.Port();
      opts.bKeepContent = true;
      probe::CSimInstall install(*pLoop, opts, [&](probe::CSimInstall&) { pLoop->Quit(0); });
      const auto deadline = pLoop->StartTimer(20000, false, [&] { pLoop->Quit(1); });
      ASSERT_TRUE(install.Start());
      ASSERT_EQ(pLoop->Run(), 0) << "no end within the deadline";
      pLoop->KillTimer(deadline);
      ASSERT_TRUE(install.Succeeded()) << install.Error();
      // Counted before the map is filled, where two files with one label would fall together.
      ASSERT_EQ(install.Files().size(), 5u);
      std::map<std::string, std::string> got;
      for (const auto& f : install.Files()) {
        std::string strLabel;
        // The names arrive in GBK; in UTF-8 they match the literals below. strDir brings its own
        // closing backslash, so plain joining gives a whole label.
        ASSERT_TRUE(GbkToUtf8(f.strDir + f.strName, strLabel));
        got[strLabel] = std::string(f.content.begin(), f.content.end());
      }
      // A label that never arrived makes operator[] return an empty string, which differs from
      // each of the five contents.
      EXPECT_EQ(got["$ROOT$\\Game.exe"], strGame);
      EXPECT_EQ(got["$ROOT$\\数据\\blob.bin"], strBlob);
      EXPECT_EQ(srv.Stop(), 0);
      EXPECT_EQ(got["$ROOT$\\a.txt"], strA);
      EXPECT_EQ(got["$ROOT$\\b.txt"], strB);
      EXPECT_EQ(got["$ROOT$\\c.bin"], strC);
      EXPECT_NE(srv.Log().find("products 5356 files 5 "), std::string::npos) << srv.Log();
    }
}

// A server told the tables of installers built with other cipher settings
// serves those installers, and only those; a bad tables file is refused with
// its file and line.
TEST(ServerWithClientSocket, CipherTablesFileMatchesInstallersOfOtherTables) {
  TempDir dir;
  dir.Write("tree/Game.exe", Compressible(100'000));
  CipherTables other = DefaultCipherTables();
  // Swapping two entries keeps the table a permutation, which the server demands of it, while
  // making it differ from the default.
  std::swap(other.subst[0], other.subst[200]);
  other.offsets = {0x11, 0x13, 0x15, 0x17, 0x19, 0x1B};
  const auto tablesFile = dir.Write(
      "tables.conf", "# from the other build's configuration\ncipher.subst=" + FormatCipherSubst(other.subst) +
                         "\ncipher.offsets=" + FormatCipherOffsets(other.offsets) + "\n");
  std::vector<std::string> args = {"--listen",         "127.0.0.1:0",
                                   "--group",          "13",
                                   "--product",        "5356",
                                   "--files",          (dir.Path() / "tree").string(),
                                   "--cipher",         "--cipher-tables",
                                   tablesFile.string()};
  ServerProcess srv;
  ASSERT_TRUE(srv.Start(args, dir.Path() / "server.log")) << srv.Log();
  for (const bool bOther : {true, false}) {
    SCOPED_TRACE(bOther ? "installer of the other tables" : "installer of the default tables");
    auto pLoop = MakePollLoop();
    probe::SimInstallOptions opts;
    opts.nPort = srv.Port();
    // Both installers hold the same key, so the tables alone decide which of them succeeds. The
    // failing one must also end by its callback and not by the deadline.
    opts.cipher = {GetBuildConstants().cipherKey, MakeCipherTables(bOther ? other : DefaultCipherTables())};
    probe::CSimInstall install(*pLoop, opts, [&](probe::CSimInstall&) { pLoop->Quit(0); });
    const auto deadline = pLoop->StartTimer(20000, false, [&] { pLoop->Quit(1); });
    ASSERT_TRUE(install.Start());
    ASSERT_EQ(pLoop->Run(), 0) << "no end within the deadline";
    pLoop->KillTimer(deadline);
    EXPECT_EQ(install.Succeeded(), bOther) << install.Error();
  }
  EXPECT_EQ(srv.Stop(), 0);

  std::string strRepeated = FormatCipherSubst(DefaultCipherTables().subst);
  // Each entry takes two digits, so the second entry's value now stands in the first as well: one
  // value occurs twice and another is missing.
  strRepeated.replace(0, 2, strRepeated.substr(2, 2));
  const auto badFile = dir.Write("bad.conf", "\ncipher.subst=" + strRepeated + "\n");
  // The tables file must stay the last argument for this to replace it.
  args.back() = badFile.string();
  ServerProcess bad;
  EXPECT_FALSE(bad.Start(args, dir.Path() / "bad.log"));
  EXPECT_NE(bad.Log().find("bad.conf:2: cipher.subst is not a permutation"), std::string::npos) << bad.Log();
}

}  // namespace
}  // namespace veltroy::test
