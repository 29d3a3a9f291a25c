// The installer's own client socket through list and files against the
// server, with the server's cipher on and off.
#include <gtest/gtest.h>

#include <map>

#include "platform/codepage.h"
#include "platform/event_loop.h"
#include "probe/sim_install.h"
#include "support_server.h"

namespace veltroy::test {
namespace {

TEST(ServerWithClientSocket, InstallerSocketReceivesListAndEveryFile) {
  TempDir dir;
  const std::string strGame = Compressible(3'000'000), strBlob = Random(300'000, 9);
  dir.Write("tree/Game.exe", strGame);
  dir.Write("tree/数据/blob.bin", strBlob);
  for (const char* pszCipher : {"", "--cipher"}) {
    SCOPED_TRACE(*pszCipher ? "cipher" : "clear");
    std::vector<std::string> args = {"--listen",  "127.0.0.1:0", "--group", "13",
                                     "--product", "5356",        "--files", (dir.Path() / "tree").string()};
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
    ASSERT_TRUE(install.Succeeded()) << install.Error() << srv.Log();
    ASSERT_EQ(install.Files().size(), 2u);
    std::map<std::string, std::string> got;
    for (const auto& f : install.Files()) {
      std::string strLabel;
      ASSERT_TRUE(GbkToUtf8(f.strDir + f.strName, strLabel));
      got[strLabel] = std::string(f.content.begin(), f.content.end());
    }
    EXPECT_EQ(got["$ROOT$\\Game.exe"], strGame);
    EXPECT_EQ(got["$ROOT$\\数据\\blob.bin"], strBlob);
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_NE(srv.Log().find("products 5356 files 2 "), std::string::npos) << srv.Log();
  }
}

}  // namespace
}  // namespace veltroy::test
