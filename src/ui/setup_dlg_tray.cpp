// The notification-area icon of a running install and its one-item menu.
#include "ui/setup_dlg.h"

namespace veltroy {

namespace {

constexpr size_t kMaxTipBytes = 63;

// Cuts to at most nMax bytes without splitting a UTF-8 character.
std::string CutTip(std::string strTip, size_t nMax) {
  if (strTip.size() <= nMax) return strTip;
  size_t n = nMax;
  while (n > 0 && (static_cast<unsigned char>(strTip[n]) & 0xC0) == 0x80) --n;
  strTip.resize(n);
  return strTip;
}

}  // namespace

void CSetupDlg::MinimizeToTray() {
  m_nid = NotifyIconData{};
  m_nid.cbSize = 88;
  m_nid.uId = kIconId;
  m_nid.uFlags = 7;
  m_nid.uCallbackMessage = kTrayCallback;
  m_nid.hIcon = m_hIcon;
  m_nid.szTip = CutTip(m_app.m_strProductName + " 安装程序", kMaxTipBytes);
  if (m_wnd.TrayAdd(m_nid.uId, m_nid.szTip)) {
    m_wnd.ShowWindow(ShowCmd::Hide);
  } else {
    // Without a tray a hidden window could never be brought back.
    m_wnd.ShowWindow(ShowCmd::Minimize);
  }
}

long CSetupDlg::OnTrayNotify(unsigned nIconId, unsigned nMouseMsg) {
  if (nIconId != kIconId) return 1;
  if (nMouseMsg == kWmLButtonUp) {
    m_wnd.TrayDelete(m_nid.uId);
    m_wnd.ShowWindow(ShowCmd::Normal);
  } else if (nMouseMsg == kWmRButtonUp) {
    m_wnd.SetForegroundWindow();
    unsigned nCommand = m_wnd.TrackPopupMenu({MenuItem{kIdCancelButton, "退出"}});
    if (nCommand == kIdCancelButton) OnCancel();
  }
  return 0;
}

}  // namespace veltroy
