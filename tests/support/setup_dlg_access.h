// The tests' way into the dialog's private state: setting up a flow halfway
// (a directory chosen, a socket attached) and looking at what it holds.
#pragma once

#include <memory>
#include <string>

#include "ui/setup_dlg.h"

namespace veltroy {

struct CSetupDlgTestAccess {
  static std::unique_ptr<CClientSocket>& Socket(CSetupDlg& d) { return d.m_pSocket; }
  static std::string& InstallDir(CSetupDlg& d) { return d.m_strInstallDir; }
  static bool& Installing(CSetupDlg& d) { return d.m_bInstalling; }
  static bool& Closing(CSetupDlg& d) { return d.m_bClosing; }
  static int& Carrier(CSetupDlg& d) { return d.m_nCarrier; }
  static std::string& ExeName(CSetupDlg& d) { return d.m_strExeName; }
  static NotifyIconData& Nid(CSetupDlg& d) { return d.m_nid; }
  static CReception& Reception(CSetupDlg& d) { return d.m_reception; }
  static CStagingStore& Staging(CSetupDlg& d) { return d.m_staging; }
  static CLoopWorker& Worker(CSetupDlg& d) { return d.m_commitWorker; }
  static DialogHooks& Hooks(CSetupDlg& d) { return d.m_hooks; }
  static void Apply(CSetupDlg& d, const ReceptionEffect& e) { d.Apply(e); }
};

using DlgAccess = CSetupDlgTestAccess;

}  // namespace veltroy
