// The desktop shortcut of the main program (a Desktop Entry on Linux, a
// shell link on Windows), replaced on every install.
#include "platform/shell_link.h"
#include "ui/setup_dlg.h"

namespace veltroy {

bool CSetupDlg::CreateDesktopShortcut(const std::string& strTarget, const std::string& strWorkDir) {
  const std::string strDesktop = DesktopFolderPath();
  // Without a home there is no desktop to put the shortcut on.
  if (strDesktop.empty()) return false;
  const std::string strLink = strDesktop + "/" + m_app.m_strShortcutName + kShellLinkSuffix;
  // The writer renames the new entry over the old one (a link there is
  // replaced, not followed), so a failed write keeps the old shortcut.
  return CreateShellLink(strLink, strTarget, strWorkDir, strTarget);
}

bool CSetupDlg::CreateShellLink(const std::string& strLinkPath, const std::string& strTarget,
                                const std::string& strWorkDir, const std::string& strIconPath) {
  ShellLink link;
  link.strName = m_app.m_strShortcutName;
  link.strTarget = strTarget;
  link.strWorkingDir = strWorkDir;
  link.strIconPath = strIconPath;
  return WriteShellLink(strLinkPath, link);
}

}  // namespace veltroy
