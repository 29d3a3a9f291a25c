// The tests' way into the dialog's and its install session's private state:
// setting up a flow halfway (a directory chosen, a socket attached) and
// looking at what it holds.
#pragma once

#include <memory>
#include <string>

#include "support/install_session_access.h"
#include "ui/setup_dlg.h"

namespace veltroy {

struct CSetupDlgTestAccess {
  using SA = CInstallSessionTestAccess;
  static CInstallSession& Session(CSetupDlg& d) { return d.m_session; }
  static std::unique_ptr<CClientSocket>& Socket(CSetupDlg& d) { return SA::Socket(d.m_session); }
  // The directory of the dialog and of the install it runs.
  static std::string& InstallDir(CSetupDlg& d) { return d.m_strInstallDir; }
  static void SetInstallDir(CSetupDlg& d, const std::string& s) { d.m_strInstallDir = SA::InstallDir(d.m_session) = s; }
  static bool& Installing(CSetupDlg& d) { return SA::Installing(d.m_session); }
  static bool& Closing(CSetupDlg& d) { return d.m_bClosing; }
  static int& Carrier(CSetupDlg& d) { return d.m_nCarrier; }
  static std::string& ExeName(CSetupDlg& d) { return d.m_strExeName; }
  static NotifyIconData& Nid(CSetupDlg& d) { return d.m_nid; }
  static CReception& Reception(CSetupDlg& d) { return SA::Reception(d.m_session); }
  static CStagingStore& Staging(CSetupDlg& d) { return SA::Staging(d.m_session); }
  static CLoopWorker& Worker(CSetupDlg& d) { return SA::Worker(d.m_session); }
  static DialogHooks& Hooks(CSetupDlg& d) { return d.m_hooks; }
  static InstallHooks& SessionHooks(CSetupDlg& d) { return SA::Hooks(d.m_session); }
  static CInstallSession::State& State(CSetupDlg& d) { return SA::State(d.m_session); }
  // What the reception asked for, carried out by the session.
  static void Apply(CSetupDlg& d, const ReceptionEffect& e) { SA::Apply(d.m_session, e); }
};

using DlgAccess = CSetupDlgTestAccess;

}  // namespace veltroy
