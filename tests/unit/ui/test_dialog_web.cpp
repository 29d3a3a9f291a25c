// Step reports and the end of the program after a final step.
#include "dialog_fixture.h"
#include "install/report_outbox.h"
#include "platform/file_system.h"

namespace veltroy {
namespace {

using WebTest = DialogTest;

TEST_F(WebTest, DispatcherAddress) {
  strExe = "setup_P5356,12.exe";
  Make();
  DlgAccess::ExeName(*dlg) = "setup.exe";
  EXPECT_EQ(dlg->ReportUrl(1),
            "http://127.0.0.1:5280/dispatcher/?action=install&gid=13&pid=5356&exename=setup.exe&step=1&channelid=48"
            "&ts=123456");
  nTick = 4294967295u;  // the tick count wraps at 32 bits
  config.Set(113, "15");
  config.Set(118, "-1");
  Make();
  DlgAccess::ExeName(*dlg) = "安装 a&b=c/d%.exe";
  EXPECT_EQ(dlg->ReportUrl(5),
            "http://127.0.0.1:5280/dispatcher/?action=install&gid=15&pid=5356&exename="
            "%E5%AE%89%E8%A3%85%20a%26b=c/d%25.exe&step=5&channelid=4294967295&ts=4294967295");
}

// The installer's name reaches the dispatcher as it is: only the bytes that
// would change the address's meaning, and those no address may carry, are
// escaped.
TEST_F(WebTest, TheNameIsEscapedOnlyWhereTheAddressNeedsIt) {
  const struct {
    const char* pszName;
    const char* pszSent;
  } cases[] = {
      {"SETUP_P5356,5357_U12.exe", "SETUP_P5356,5357_U12.exe"},
      {"a(1)=b/c;d:e@f!~'*.exe", "a(1)=b/c;d:e@f!~'*.exe"},
      {"a&b#c%d e+f", "a%26b%23c%25d%20e%2Bf"},
      {"tab\there\x7F", "tab%09here%7F"},
      {"安", "%E5%AE%89"},
  };
  Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    DlgAccess::ExeName(*dlg) = c.pszName;
    const std::string strUrl = dlg->ReportUrl(1);
    const std::string strWant = std::string("&exename=") + c.pszSent + "&step=1&";
    EXPECT_NE(strUrl.find(strWant), std::string::npos) << strUrl;
  }
}

TEST_F(WebTest, OtherGroupsLoadTheLocalPage) {
  config.Set(113, "14");
  ASSERT_TRUE(Init());
  for (unsigned nStep = 1; nStep <= 5; ++nStep) dlg->ReportStep(nStep);
  ASSERT_EQ(wnd.m_navigations.size(), 6u);
  for (const std::string& strUrl : wnd.m_navigations) EXPECT_EQ(strUrl, "res://sarkelm.exe/bg");
  EXPECT_FALSE(wnd.m_bBrowserVisible);
}

// web.groups names the groups that report: another list makes group 14
// report and group 13 load the local page.
TEST_F(WebTest, TheBuildsGroupListDecidesWhoReports) {
  struct Case {
    const char* pszGroups;
    const char* pszGroup;
    bool bReports;
  } cases[] = {{"13,15", "13", true}, {"13,15", "15", true},    {"13,15", "14", false}, {"14", "14", true},
               {"14", "13", false},   {"7,140,14", "14", true}, {"140", "14", false},   {"", "13", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pszGroups) + " / " + c.pszGroup);
    config.m_constants.pszWebGroups = c.pszGroups;
    config.Set(113, c.pszGroup);
    ASSERT_TRUE(Init());
    dlg->ReportStep(1);
    EXPECT_EQ(wnd.m_navigations.back().rfind("http://127.0.0.1:5280/dispatcher/?action=install&gid=", 0) == 0,
              c.bReports)
        << wnd.m_navigations.back();
    if (!c.bReports) {
      EXPECT_FALSE(wnd.m_bBrowserVisible);  // the panel is hidden (the fake window keeps it so)
    }
  }
}

TEST_F(WebTest, OnlyFinalStepsStartClosing) {
  for (unsigned nStep = 0; nStep <= 5; ++nStep) {
    SCOPED_TRACE(nStep);
    ASSERT_TRUE(Init());
    wnd.m_lastShow = ShowCmd::Normal;
    wnd.m_timers.clear();
    dlg->ReportStep(nStep);
    bool bFinal = nStep == 2 || nStep == 4;
    EXPECT_EQ(DlgAccess::Closing(*dlg), bFinal);
    EXPECT_EQ(wnd.TimerActive(kClosingTimer), bFinal);
    EXPECT_EQ(wnd.m_lastShow, bFinal ? ShowCmd::Hide : ShowCmd::Normal);
    if (bFinal) {
      EXPECT_EQ(wnd.m_timers[kClosingTimer], 10000u);
    }
    EXPECT_NE(wnd.m_navigations.back().find("&step=" + std::to_string(nStep) + "&"), std::string::npos);
  }
}

TEST_F(WebTest, PageLoadEndsTheProgramOnlyWhenClosing) {
  ASSERT_TRUE(Init());
  wnd.CompleteNavigation();  // step 0's page: nothing
  dlg->OnTimer(1234);
  EXPECT_FALSE(wnd.m_quitCode.has_value());
  dlg->ReportStep(4);
  // A page of an earlier step that finishes now ends the program too.
  wnd.CompleteNavigation();
  EXPECT_EQ(wnd.m_quitCode, 0);
}

TEST_F(WebTest, TimerEndsTheProgram) {
  ASSERT_TRUE(Init());
  dlg->ReportStep(2);
  dlg->ReportStep(2);  // a running timer is restarted
  EXPECT_EQ(wnd.CallsStartingWith("SetTimer(1001,10000)").size(), 2u);
  ASSERT_TRUE(wnd.FireTimer(kClosingTimer));
  EXPECT_FALSE(wnd.TimerActive(kClosingTimer));
  EXPECT_EQ(wnd.m_quitCode, 0);
  // The later page load asks again; the first request stands.
  wnd.CompleteNavigation();
  EXPECT_EQ(wnd.m_nQuitRequests, 2);
  EXPECT_EQ(wnd.m_quitCode, 0);
}

TEST_F(WebTest, ExitThroughTheModalLoop) {
  Make();
  wnd.m_boxAnswers = {kIdYes};
  wnd.m_onShown = [this](test::FakeWindow& w) {
    dlg->OnCancel();
    w.CompleteNavigation();
  };
  EXPECT_EQ(dlg->DoModal(), 0);
  EXPECT_FALSE(wnd.TimerActive(kClosingTimer));  // OnDestroy killed it
  EXPECT_EQ(wnd.m_calls.back(), "TrayDelete(128)");
}

TEST_F(WebTest, FailuresAreReportedOnlyToOurOwnDispatcher) {
  const struct {
    const char* pszGroup;
    bool bSetting;
    bool bReported;
  } cases[] = {
      {"13", true, true},
      {"15", true, true},
      {"13", false, false},  // another maker's dispatcher: no step it does not know
      {"14", true, false},   // the local page takes no reports
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pszGroup) + (c.bSetting ? " on" : " off"));
    config.Set(113, c.pszGroup);
    config.m_constants.bStatsFailures = c.bSetting;
    ASSERT_TRUE(Init());
    size_t nBefore = wnd.m_navigations.size();
    wnd.m_boxAnswers = {kIdOk};
    DlgAccess::Session(*dlg).OnSocketConnect(nullptr, 10061);
    EXPECT_EQ(wnd.m_quitCode, -1);
    if (!c.bReported) {
      EXPECT_EQ(wnd.m_navigations.size(), nBefore);
      continue;
    }
    ASSERT_EQ(wnd.m_navigations.size(), nBefore + 1);
    const std::string& strUrl = wnd.m_navigations.back();
    EXPECT_NE(strUrl.find("/dispatcher/?action=install&gid=" + std::string(c.pszGroup) + "&pid=5356&exename="),
              std::string::npos)
        << strUrl;
    EXPECT_NE(strUrl.find("&step=6&channelid=48&ts=123456&error=10061"), std::string::npos) << strUrl;
    EXPECT_FALSE(DlgAccess::Closing(*dlg));  // not a final step: the error box decides
  }
}

// What the outbox file holds, one address a line.
std::vector<std::string> OutboxLines() {
  std::string strText;
  if (ReadFileNoFollow(CReportOutbox::DefaultPath(5356), strText, 1 << 20) != ReadResult::kOk) return {};
  std::vector<std::string> lines;
  size_t pos = strText.find('\n') + 1;
  while (pos < strText.size()) {
    const size_t end = strText.find('\n', pos);
    lines.push_back(strText.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST_F(WebTest, ReportsWaitInTheOutboxUntilTheDispatcherAnswers) {
  config.m_constants.bStatsFailures = true;
  ASSERT_TRUE(Init());
  ASSERT_EQ(wnd.m_navigations.size(), 1u);
  const std::string strStep0 = wnd.m_navigations[0];
  EXPECT_NE(strStep0.find("&step=0&channelid=48&ts=123456&rid="), std::string::npos) << strStep0;
  EXPECT_EQ(OutboxLines(), std::vector<std::string>{strStep0});
  // No answer, or the dispatcher's database away: kept. Stored: gone.
  dlg->OnReportAnswered(strStep0, 0);
  dlg->OnReportAnswered(strStep0, 503);
  EXPECT_EQ(OutboxLines().size(), 1u);
  dlg->OnReportAnswered(strStep0, 200);
  EXPECT_TRUE(OutboxLines().empty());

  wnd.m_boxAnswers = {kIdOk};
  DlgAccess::Session(*dlg).OnSocketConnect(nullptr, 10061);  // the network error box ends it
  const std::string strFailure = wnd.m_navigations.back();
  EXPECT_NE(strFailure.find("&step=6&channelid=48&ts=123456&error=10061&kind=network&rid="), std::string::npos)
      << strFailure;
  dlg->OnReportAnswered(strFailure, 0);  // the dispatcher is down

  // The next run sends it first, then its own step 0; each copy keeps its id.
  const size_t nBefore = wnd.m_navigations.size();
  ASSERT_TRUE(Init());
  ASSERT_EQ(wnd.m_navigations.size(), nBefore + 2);
  EXPECT_EQ(wnd.m_navigations[nBefore], strFailure);
  EXPECT_NE(wnd.m_navigations[nBefore + 1].find("&step=0&"), std::string::npos);
  EXPECT_NE(wnd.m_navigations[nBefore + 1], strStep0);  // a new report, a new id
  EXPECT_EQ(OutboxLines().size(), 2u);
  // A face that cannot tell the answer: a finished load counts as delivered.
  wnd.CompleteNavigation();
  EXPECT_EQ(OutboxLines(), std::vector<std::string>{strFailure});
}

TEST_F(WebTest, FailedEndsReportTheirKind) {
  config.m_constants.bStatsFailures = true;
  const struct {
    ReceptionEffect effect;
    const char* pszPart;
  } cases[] = {
      {ReceptionEffect::Fail("数据格式不正确"), "&error=0&kind=decode&"},
      {ReceptionEffect::Refuse("refused"), "&error=0&kind=trust&"},
      {ReceptionEffect::Stop("full").Because(EFailureKind::kDiskSpace, 28), "&error=28&kind=disk-space&"},
      {ReceptionEffect::Stop("denied").Because(EFailureKind::kPermission, 13), "&error=13&kind=permission&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszPart);
    ASSERT_TRUE(Init());
    wnd.m_boxAnswers = {kIdOk};
    DlgAccess::Apply(*dlg, c.effect);
    bool bFound = false;
    for (const std::string& strUrl : wnd.m_navigations) bFound = bFound || strUrl.find(c.pszPart) != std::string::npos;
    EXPECT_TRUE(bFound);
  }
  // A confirmed exit during the install is the user's stop.
  ASSERT_TRUE(Init());
  DlgAccess::Installing(*dlg) = true;
  wnd.m_boxAnswers = {kIdYes};
  dlg->OnCancel();
  ASSERT_GE(wnd.m_navigations.size(), 2u);
  EXPECT_NE(wnd.m_navigations[wnd.m_navigations.size() - 2].find("&step=6&"), std::string::npos);
  EXPECT_NE(wnd.m_navigations[wnd.m_navigations.size() - 2].find("&error=0&kind=stopped&"), std::string::npos);
  EXPECT_NE(wnd.m_navigations.back().find("&step=4&"), std::string::npos);
}

}  // namespace
}  // namespace veltroy
