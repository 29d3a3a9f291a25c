// Fixture of the install-flow tests: an application with a test table, the
// dialog on the recording fake window, a client socket attached to one end of
// a socket pair (the test reads the requests from the other end), a
// temporary HOME and install directory, and builders of reply bodies.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/setup_app.h"
#include "msg/wire.h"
#include "net/client_socket.h"
#include "support/fake_window.h"
#include "support/loop_wait.h"
#include "support/reply_bodies.h"
#include "support/setup_dlg_access.h"
#include "support/temp_home.h"
#include "ui/setup_dlg.h"

namespace veltroy::flowtest {

using namespace veltroy::test::replies;

// Answers from a map that a test can edit. FlowTest::SetUp loads the configuration, so values
// meant for that load must be changed before it runs.
class MapConfig : public IConfigSource {
 public:
  std::map<int, std::string> m_values = {
      {112, "5356"},        {113, "13"},          {114, "Main.exe"},
      {115, "测试产品"},    {116, "Demo\\"},      {117, "0"},
      {118, "48"},          {119, "测试"},        {120, "HKEY_CURRENT_USER\\Software\\FlowTest"},
      {121, "127.0.0.1:1"}, {122, "127.0.0.1:1"}, {123, "127.0.0.1:1"},
      {124, "127.0.0.1:1"},
  };
  // An id missing from the map gives nullptr, which differs from an empty value. The pointer
  // belongs to the stored string and holds only until that entry is changed or erased.
  const char* Raw(int nId) const override {
    auto it = m_values.find(nId);
    return it == m_values.end() ? nullptr : it->second.c_str();
  }
  const BuildConstants& Constants() const override { return m_constants; }
  BuildConstants m_constants{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1:9", {}, "flow-test"};
};

// One request the dialog sent, as read from the peer end.
struct SentRequest {
  uint32_t nKind = 0, nMsgId = 0;
  Bytes body;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_app.LoadConfiguration(m_face));
    m_strInstall = m_home.Under("inst/");
    std::filesystem::create_directories(m_strInstall);
    m_strDesktop = m_home.Under("Desktop");
    std::filesystem::create_directories(m_strDesktop);
    DialogHooks hooks;
    hooks.fnDesktopFolder = [this] { return m_strDesktop; };
    hooks.fnTickCount = [this] { return m_nTick; };
    m_pDlg = std::make_unique<CSetupDlg>(m_app, &m_app.m_Servers, m_wnd, hooks);
    m_wnd.Bind(*m_pDlg);
    DlgAccess::SetInstallDir(*m_pDlg, m_strInstall);
    DlgAccess::Installing(*m_pDlg) = true;
    AttachSocket();
  }

  void AttachSocket() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    DlgAccess::Socket(*m_pDlg) =
        std::make_unique<CClientSocket>(m_wnd.Loop(), &DlgAccess::Session(*m_pDlg), &m_app.m_Servers, 0);
    ASSERT_TRUE(DlgAccess::Socket(*m_pDlg)->Attach(fds[0]));
    DlgAccess::Socket(*m_pDlg)->SetFrameSize(2, 4096);
    m_client = fds[0];
    m_peer = fds[1];
    ::fcntl(m_peer, F_SETFL, O_NONBLOCK);
  }

  // The dialog and its socket go first, while the peer end is still open. This also runs after a
  // failed SetUp, hence the check of m_peer.
  void TearDown() override {
    m_pDlg.reset();
    if (m_peer >= 0) ::close(m_peer);
    m_peer = -1;
    m_wire.clear();
    m_sent.clear();
    m_controlFrames.clear();
  }

  // Delivers a reply; when it started the finishing's disk work (off the
  // loop), runs the loop until that work and what follows it are done.
  bool Message(const Bytes& body) {
    const bool bTaken = DlgAccess::Session(*m_pDlg).OnSocketMessage(body.data(), static_cast<int>(body.size()), 1);
    EXPECT_TRUE(veltroy::testing::WaitFor(m_wnd.Loop(), [this] { return !DlgAccess::Worker(*m_pDlg).Busy(); }));
    return bTaken;
  }

  // Every message frame written so far (single-frame messages).
  std::vector<SentRequest> Requests() {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(m_peer, buf, sizeof buf);
      if (n <= 0) break;
      m_wire.insert(m_wire.end(), buf, buf + n);
    }
    std::vector<SentRequest> out;
    size_t pos = 0;
    // The 16-bit length at offset 8 counts the whole frame, header included. A length below 10
    // ends the loop, since 0 would never advance it. An incomplete frame waits for the next call:
    // of 50 bytes holding a frame of 28 and the start of one of 30, the last 22 stay in m_wire.
    while (m_wire.size() - pos >= 10) {
      uint16_t len = wire::GetU16(m_wire.data() + pos + 8);
      if (len < 10 || m_wire.size() - pos < len) break;
      const uint8_t* f = m_wire.data() + pos;
      // A message has a nonzero first word and 18 further header bytes, so a length of 40 leaves a
      // body of 12. Other frames are set aside as control frames.
      if (wire::GetU32(f) != 0 && len >= 28) {
        SentRequest r;
        r.nKind = wire::GetU32(f + 10 + wire::kMsgKindOff);
        r.nMsgId = wire::GetU32(f + 10 + wire::kMsgIdOff);
        r.body.assign(f + 28, f + len);
        out.push_back(std::move(r));
      } else {
        m_controlFrames.emplace_back(f, f + len);
      }
      pos += len;
    }
    m_wire.erase(m_wire.begin(), m_wire.begin() + static_cast<long>(pos));
    // The result is cumulative, so an index keeps naming the same request from one call to the
    // next.
    m_sent.insert(m_sent.end(), out.begin(), out.end());
    return m_sent;
  }

  void FakeWindowReset() {
    m_wnd.m_boxes.clear();
    m_wnd.m_quitCode.reset();
    m_wnd.m_nQuitRequests = 0;
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> t;
    for (const auto& b : m_wnd.m_boxes) t.push_back(b.strText);
    return t;
  }

  // symlink_status does not follow links, so a dangling link counts as present.
  bool Exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(m_strInstall + rel, ec));
  }
  std::string Read(const std::string& rel) const {
    return veltroy::test::TempHome::ReadFile(m_strInstall + rel).value_or("<missing>");
  }

  // Declaration order matters: the dialog is made from the application and the window, so both
  // stand before it and are destroyed after it.
  veltroy::test::TempHome m_home;
  MapConfig m_config;
  CSetupApp m_app{m_config, "setup.exe", [] { return true; }};
  veltroy::test::FakeFace m_face;
  veltroy::test::FakeWindow m_wnd;
  std::unique_ptr<CSetupDlg> m_pDlg;
  std::string m_strInstall, m_strDesktop;
  int m_client = -1;  // the socket's end (owned by the socket)
  int m_peer = -1;
  uint32_t m_nTick = 1000;  // the dialog's tick count
  Bytes m_wire;
  std::vector<SentRequest> m_sent;
  std::vector<Bytes> m_controlFrames;
};

}  // namespace veltroy::flowtest
