#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "frontend/console/console_face.h"
#include "frontend/console/http_get.h"
#include "platform/event_loop.h"
#include "platform/ui_texts.h"
#include "support/loopback_listener.h"

using namespace veltroy;
using namespace veltroy::console;

TEST(ConsoleFace, BoxLinesAndAnswers) {
  EXPECT_EQ(BoxLine("错误", "数据格式不正确"), "[错误] 数据格式不正确\n");
  // A line added to the product's text (the system's reason) keeps a line
  // of its own.
  EXPECT_EQ(BoxLine("错误", "保存文件(a)失败。\nNo space left on device"),
            "[错误] 保存文件(a)失败。\n    No space left on device\n");
  // A carriage return becomes a blank, so it cannot move the terminal's cursor back over the line.
  EXPECT_EQ(BoxLine("t", "one\r"), "[t] one \n");
  // With nobody to ask, a yes/no question is agreed to, while abort/retry/ignore ends in abort and
  // so cannot retry forever.
  EXPECT_EQ(SilentAnswer(MsgButtons::YesNo), kIdYes);
  EXPECT_EQ(SilentAnswer(MsgButtons::AbortRetryIgnore), kIdAbort);
  EXPECT_EQ(SilentAnswer(MsgButtons::Ok), kIdOk);
  // An answer may be the first letter or the whole word, in either case, with blanks or a newline
  // around it. 0 means not understood: neither an empty line nor "maybe" falls back to a default
  // choice.
  struct Case {
    MsgButtons buttons;
    const char* typed;
    int want;
  } cases[] = {
      {MsgButtons::YesNo, "y", kIdYes},
      {MsgButtons::YesNo, " YES ", kIdYes},
      {MsgButtons::YesNo, "n", kIdNo},
      {MsgButtons::YesNo, "maybe", 0},
      {MsgButtons::AbortRetryIgnore, "a", kIdAbort},
      {MsgButtons::AbortRetryIgnore, "Retry", kIdRetry},
      {MsgButtons::AbortRetryIgnore, "i\n", kIdIgnore},
      {MsgButtons::AbortRetryIgnore, "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAnswer(c.buttons, c.typed), c.want) << c.typed;
}

TEST(UiTexts, OneLanguagePerRunFromTheLocale) {
  // The variables are asked in the order LC_ALL, LC_MESSAGES, LANG, and the first one that is set
  // decides, even if it names no language, as "C" does. With none set the result is English.
  struct Case {
    const char *all, *messages, *lang;
    UiLanguage want;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", UiLanguage::kChinese},
      {nullptr, nullptr, "zh_TW", UiLanguage::kChinese},
      {"", "", "de_DE.UTF-8", UiLanguage::kEnglish},
      {"C", nullptr, "zh_CN.UTF-8", UiLanguage::kEnglish},  // LC_ALL wins
      {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", UiLanguage::kChinese},
      {nullptr, nullptr, nullptr, UiLanguage::kEnglish},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UiLanguageFromLocale(c.all, c.messages, c.lang), c.want) << (c.lang ? c.lang : "-");

  // Kept for the restore at the end, since later tests in the same process share the setting.
  const UiLanguage before = CurrentUiLanguage();
  SetUiLanguage(UiLanguage::kChinese);
  EXPECT_STREQ(Text(UiText::kPromptYesNo), "（y 是 / n 否）");
  EXPECT_EQ(SystemErrorText(ENOSPC), "磁盘空间不足");
  EXPECT_EQ(NetworkErrorWords(10061), "连接被拒绝：该地址没有服务器在监听");
  EXPECT_EQ(FormatText(UiText::kInstallDirectory, "/x"), "安装目录：/x");
  SetUiLanguage(UiLanguage::kEnglish);
  EXPECT_STREQ(Text(UiText::kPromptAbortRetryIgnore), "(a)bort, (r)etry, (i)gnore? ");
  EXPECT_EQ(SystemErrorText(ENOSPC), "No space left on device");
  // Looks for a fragment only, so the wording around it may change. 99999 shows the general text
  // for a code without words of its own.
  for (const auto& [code, words] : std::vector<std::pair<int, std::string>>{{10060, "timed out"},
                                                                            {10061, "refused"},
                                                                            {11001, "host not found"},
                                                                            {4405, "opening frame"},
                                                                            {4410, "refused the connection"},
                                                                            {99999, "network error"}})
    EXPECT_NE(NetworkErrorWords(code).find(words), std::string::npos) << code;
  SetUiLanguage(before);
}

TEST(ConsoleFace, ProgressLine) {
  // With no time elapsed there is no rate to compute, so speed and time left are omitted instead
  // of dividing by zero.
  EXPECT_EQ(ProgressLine("0.00%", 0, 2048, 0), "0.00%  0 B of 2.0 KiB");
  // 1 MiB in 2.0 seconds is 512 KiB/s, and the remaining 1 MiB at that rate takes another 2
  // seconds.
  EXPECT_EQ(ProgressLine("50.00%", 1 << 20, 2 << 20, 2.0), "50.00%  1.0 MiB of 2.0 MiB  512.0 KiB/s  0:02 left");
}

TEST(HttpGet, UrlsAndRequests) {
  HttpUrl u;
  ASSERT_TRUE(ParseHttpUrl("http://127.0.0.1:5280/dispatcher/?action=install&step=1", u));
  EXPECT_EQ(u.strHost, "127.0.0.1");
  EXPECT_EQ(u.nPort, 5280u);
  EXPECT_EQ(u.strTarget, "/dispatcher/?action=install&step=1");
  EXPECT_EQ(BuildGetRequest(u),
            "GET /dispatcher/?action=install&step=1 HTTP/1.0\r\nHost: 127.0.0.1:5280\r\nUser-Agent: "
            "veltroy-setup\r\nConnection: close\r\n\r\n");
  // Through an HTTP proxy: the absolute form, and its password only in the header.
  ProxySettings proxy;
  proxy.kind = ProxyKind::kHttp;
  proxy.host = "proxy";
  proxy.port = 3128;
  proxy.user = "ann";
  proxy.password = "pw";
  EXPECT_EQ(BuildGetRequest(u, proxy),
            "GET http://127.0.0.1:5280/dispatcher/?action=install&step=1 HTTP/1.0\r\nHost: 127.0.0.1:5280\r\n"
            "Proxy-Authorization: Basic YW5uOnB3\r\nUser-Agent: veltroy-setup\r\nConnection: close\r\n\r\n");
  proxy.kind = ProxyKind::kSocks5h;  // a tunnel: the request is the direct one
  EXPECT_EQ(BuildGetRequest(u, proxy).rfind("GET /dispatcher/", 0), 0u);
  ASSERT_TRUE(ParseHttpUrl("http://stats.example.net", u));
  EXPECT_EQ(u.nPort, 80u);
  EXPECT_EQ(u.strTarget, "/");
  for (const char* bad : {"res://sarkelm.exe/bg", "https://x/", "http://:80/", "http://h:0/", "http://h:99999/",
                          "http://h/a b", "http://h/a\r\nX: y"})
    EXPECT_FALSE(ParseHttpUrl(bad, u)) << bad;
}

TEST(HttpGet, GetsAnAnswerAndReportsARefusal) {
  veltroy::testing::CLoopbackListener listener;
  const unsigned port = listener.Port();
  ASSERT_NE(port, 0u);
  std::string request;
  std::thread server([&] { request = listener.ServeOne("\r\n\r\n", "HTTP/1.0 204 No Content\r\n\r\n"); });
  auto loop = MakePollLoop();
  int status = -1;
  HttpUrl u{"127.0.0.1", port, "/dispatcher/?step=0"};
  CHttpGet get(*loop, u, 10000, [&](int s) { status = s; });
  get.Start();
  loop->RunUntil([&] { return status != -1; });
  server.join();
  listener.Close();
  EXPECT_EQ(status, 204);
  EXPECT_EQ(request.rfind("GET /dispatcher/?step=0 HTTP/1.0\r\n", 0), 0u) << request;

  // Nothing listens there any more.
  int refused = -1;
  CHttpGet again(*loop, u, 10000, [&](int s) { refused = s; });
  again.Start();
  loop->RunUntil([&] { return refused != -1; });
  EXPECT_EQ(refused, 0);
}

TEST(ConsoleFace, ExitStatusOfEachOutcome) {
  auto outcome = [](bool bComplete, bool bNetwork, bool bWriteFailed) {
    ConsoleOutcome o;
    o.bDialogRan = true;
    o.bInstallComplete = bComplete;
    o.bNetworkErrorShown = bNetwork;
    if (bWriteFailed)
      o.writeFailure =
          InstallOutcome{InstallOutcome::Kind::kWriteFailed, 0, "/x/setupinfo.ini", "No space left on device"};
    return o;
  };
  // A quit code of 0 is not enough for status 0: the installation must also be complete, otherwise
  // the status is 1. A network error that was shown raises it to 255, and a quit code of 255 is
  // passed on.
  struct Case {
    int nQuit;
    ConsoleOutcome o;
    int want;
  } cases[] = {
      {0, outcome(true, false, false), 0},   {0, outcome(false, false, true), 1},  // written incompletely: no success
      {0, outcome(false, false, false), 1},                                        // stopped or refused
      {0, outcome(false, true, false), 255}, {255, outcome(false, false, false), 255},
  };
  for (const Case& c : cases) EXPECT_EQ(ExitStatus(c.nQuit, c.o), c.want);
}
