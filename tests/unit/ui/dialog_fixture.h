// A dialog on the recording fake window, with the demo configuration, a
// temporary HOME, one fake drive and a fixed tick count.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/setup_app.h"
#include "support/fake_window.h"
#include "support/loop_wait.h"
#include "support/map_config.h"
#include "support/setup_dlg_access.h"
#include "support/temp_home.h"
#include "ui/setup_dlg.h"

namespace veltroy {

constexpr uint64_t kGiB = 1073741824;

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
class LoopbackListener {
 public:
  LoopbackListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0)
      ADD_FAILURE() << "no loopback listener";
    m_nPort = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    for (int fd : m_accepted) close(fd);
    if (m_fd >= 0) close(m_fd);
  }
  unsigned Port() const { return m_nPort; }
  // Accepts without waiting; true when a connection was taken.
  bool AcceptNow() {
    int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return false;
    m_accepted.push_back(fd);
    return true;
  }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
  unsigned m_nPort = 0;
  std::vector<int> m_accepted;
};

using veltroy::testing::WaitFor;

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() { config.SetServers("127.0.0.1", listener.Port()); }

  // Loads the configuration and makes the dialog (without initialising it).
  void Make() {
    app = std::make_unique<CSetupApp>(config, strExe);
    test::FakeFace face;
    ASSERT_TRUE(app->LoadConfiguration(face));
    DialogHooks hooks;
    hooks.fnListDrives = [this] { return drives; };
    hooks.fnTickCount = [this] { return nTick; };
    dlg = std::make_unique<CSetupDlg>(*app, &app->m_Servers, wnd, hooks);
    wnd.Bind(*dlg);
  }
  // Make() and OnInitDialog; its result.
  bool Init() {
    Make();
    return dlg->OnInitDialog();
  }

  std::string Desktop() const { return home.Under("Desktop"); }
  std::string Root() const { return home.Path() + "/"; }

  test::TempHome home;
  LoopbackListener listener;
  test::MapConfig config;
  std::string strExe = "setup.exe";
  std::vector<DriveInfo> drives{DriveInfo{home.Path() + "/", true, true, 5 * kGiB}};
  uint32_t nTick = 123456;
  std::unique_ptr<CSetupApp> app;
  test::FakeWindow wnd;  // outlives the dialog
  std::unique_ptr<CSetupDlg> dlg;
};

}  // namespace veltroy
