// The light web panel against a page server on loopback: each navigation is
// reported once (loaded, failed, or a scheme it does not fetch), and the
// latest page's title and text are what it shows.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <map>
#include <string>
#include <thread>

#include "frontend/win32/web_panel.h"
#include "frontend/win32/win32_api.h"
#include "frontend/win32/win32_face.h"
#include "page_server.h"
#include "support/loop_wait.h"

namespace veltroy::win32 {
namespace {

using veltroy::testing::WaitFor;

// A loopback port that nothing listens on.
unsigned ClosedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int nLen = sizeof addr;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen);
  closesocket(s);
  return ntohs(addr.sin_port);
}

TEST(WebPanel, EveryNavigationIsReportedOnceAndTheLatestPageShown) {
  CWin32Face face;
  ASSERT_TRUE(face.Ready());
  CPageServer server({
      {"/welcome", "<html><head><title>欢迎</title></head><body><p>Tremark 安装程序</p></body></html>"},
      {"/gbk", "<html><head><meta charset=gbk><title>\xb2\xbd\xd6\xe8</title></head><body>2</body></html>"},
  });
  ASSERT_NE(server.Port(), 0u);
  std::map<std::string, int> reports;
  int nReports = 0;
  CWebPanel panel(face.Loop(), [&](const std::string& strUrl) {
    ++reports[strUrl];
    ++nReports;
  });

  panel.Navigate(server.Url("/welcome"));
  ASSERT_TRUE(WaitFor(face.Loop(), [&] { return nReports == 1; }));
  EXPECT_EQ(panel.Shown(), (PageText{L"欢迎", L"Tremark 安装程序"}));

  // A local resource page, a refused connection and a missing page all end
  // as loads; two loads in a row show the later one.
  const std::string strRefused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const std::string urls[] = {"res://sarkelm.exe/bg", strRefused, server.Url("/missing"), server.Url("/welcome"),
                              server.Url("/gbk")};
  for (const std::string& url : urls) panel.Navigate(url);
  ASSERT_TRUE(WaitFor(
      face.Loop(), [&] { return nReports == 6; }, 30000));
  EXPECT_EQ(panel.Shown(), (PageText{L"步骤", L"2"}));
  // Nothing reported twice: one more load is the only further report.
  panel.Navigate("res://sarkelm.exe/bg");
  ASSERT_TRUE(WaitFor(face.Loop(), [&] { return nReports == 7; }));
  EXPECT_EQ(reports[server.Url("/welcome")], 2);
  EXPECT_EQ(reports["res://sarkelm.exe/bg"], 2);
  EXPECT_EQ(reports[strRefused], 1);
  EXPECT_EQ(reports[server.Url("/missing")], 1);
  EXPECT_EQ(reports[server.Url("/gbk")], 1);
  EXPECT_EQ(panel.Shown(), PageText{});
}

TEST(WebPanel, GoingAwayWhileLoadingReportsNothing) {
  CWin32Face face;
  ASSERT_TRUE(face.Ready());
  // A server that accepts and never answers.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int nLen = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &nLen);
  int nReports = 0;
  {
    CWebPanel panel(face.Loop(), [&](const std::string&) { ++nReports; });
    panel.Navigate("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/slow");
    SOCKET s = accept(listener, nullptr, nullptr);  // the request is under way
    EXPECT_NE(s, INVALID_SOCKET);
    // The panel goes first: its destructor cancels the transfer and returns.
    closesocket(s);
  }
  veltroy::testing::RunRounds(face.Loop(), 5);
  EXPECT_EQ(nReports, 0);
  closesocket(listener);
}

}  // namespace
}  // namespace veltroy::win32
