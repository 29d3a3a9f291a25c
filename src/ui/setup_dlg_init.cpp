// Initialisation of the installer dialog: caption, About entry, the first
// step report, an earlier installation through its desktop shortcut or else
// the default directory, and the layout without the web panel.
#include <cstdio>

#include "install/paths.h"
#include "platform/desktop.h"
#include "platform/shell_link.h"
#include "ui/setup_dlg.h"

namespace veltroy {

namespace {

constexpr uint64_t kMinFreeBytes = 1073741824;  // 1 GiB

char LowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Case-blind for ASCII letters; bytes of multi-byte characters compare as
// they are, so a character is never folded into another.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace

std::string CSetupDlg::CaptionText() const {
  return m_app.m_strProductName + (m_app.m_bTestBuild ? " 测试版 " : "") + " 安装程序";
}

// "<product>(PID=<ids> GID=<group> CID=<channel>)[ 测试版]"
std::string CSetupDlg::AboutInfoText() const {
  char szTail[48];
  std::snprintf(szTail, sizeof szTail, " GID=%d CID=%d)", static_cast<int>(m_app.m_nGroupId),
                static_cast<int>(m_app.m_nChannelId));
  return m_app.m_strProductName + "(PID=" + m_app.GetProductIdText() + szTail + (m_app.m_bTestBuild ? " 测试版" : "");
}

std::string CSetupDlg::DesktopFolderPath() const {
  return m_hooks.fnDesktopFolder ? m_hooks.fnDesktopFolder() : DesktopFolder();
}

bool CSetupDlg::OnInitDialog() {
  // A first load of the members: an empty directory and "自动".
  LoadControls();

  std::string strAbout;
  m_app.LoadConfigString(strAbout, kCfgAboutMenu);
  if (!strAbout.empty()) m_wnd.AddAboutMenuItem(kIdmAboutBox, strAbout);

  m_wnd.SetCaption(CaptionText());
  m_strExeName = m_app.ExeName();
  ReportStep(0);

  if (!m_app.m_strShortcutName.empty()) FindEarlierInstallation();

  if (m_strInstallDir.empty() && !PickDefaultDirectory()) {
    m_wnd.MessageBox("没有可用的磁盘或磁盘没有空间！", m_app.AppTitle(), MsgButtons::Ok, MsgIcon::Warning, kIdOk);
    return false;
  }

  m_ctlProgress.SetRange32(0, 100);
  LoadControls();
  if (!m_app.ReportsSteps()) HideWebPanel();
  return true;
}

void CSetupDlg::FindEarlierInstallation() {
  std::string strDesktop = DesktopFolderPath();
  if (strDesktop.empty()) return;
  for (const std::string& strLink : ListShellLinks(strDesktop)) {
    std::string strCollapsed = strLink;
    CollapseBackslashes(strCollapsed);
    if (!EqualNoCase(FileNameOf(strCollapsed, false), m_app.m_strShortcutName)) continue;
    std::optional<std::string> target = ReadShellLinkTarget(strLink);
    if (!target) continue;
    CollapseBackslashes(*target);
    if (EqualNoCase(FileNameOf(*target, true), m_app.m_strMainExe)) {
      m_strInstallDir = DirectoryOf(*target);
      return;
    }
  }
}

bool CSetupDlg::PickDefaultDirectory() {
  std::vector<DriveInfo> drives = m_hooks.fnListDrives ? m_hooks.fnListDrives() : ListDrives();
  std::string strCandidate;
  for (const DriveInfo& drive : drives)
    if (drive.bFixed && drive.bQueryOk && drive.nFreeBytes >= kMinFreeBytes) strCandidate = drive.strRoot;
  if (strCandidate.empty()) return false;
  m_strInstallDir = strCandidate + m_app.m_strDefaultSubDir;
  return true;
}

void CSetupDlg::HideWebPanel() {
  int nHeight = m_wnd.GetControlRect(kIdWebPanel).Height();
  m_ctlBrowser.SetVisible(false);
  m_wnd.MoveControl(kIdWebPanel, Rect{10000, 0, 10000, 0}, true);
  Rect rcWindow = m_wnd.GetWindowRect();
  rcWindow.bottom -= nHeight;
  for (int nId : m_wnd.ChildControls()) {
    Rect rc = m_wnd.GetControlRect(nId);
    rc.top -= nHeight;
    rc.bottom -= nHeight;
    m_wnd.MoveControl(nId, rc, true);
  }
  m_wnd.MoveWindow(rcWindow, true);
}

void CSetupDlg::OnSysCommand(unsigned nId) {
  if ((nId & 0xFFF0u) == kIdmAboutBox) {
    m_wnd.ShowAboutBox(AboutInfoText());
    return;
  }
  // The face has done the default handling (the window is minimised).
  if (nId == kScMinimize) ReportStep(3);
}

}  // namespace veltroy
