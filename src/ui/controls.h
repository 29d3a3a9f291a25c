// The dialog's bound controls: small handles that address a control of the
// window by its id.
#pragma once

#include <string>

#include "platform/window.h"

namespace veltroy {

// Forwards each call to the window together with the stored control id, keeping no text or state
// of its own, so a read asks the window again. The window is held by reference and must outlive
// the handle. Derived types reuse the constructor and add calls for their kind of control.
class CControl {
 public:
  CControl(IWindow& wnd, int nId) : m_wnd(wnd), m_nId(nId) {}
  void SetWindowText(const std::string& strText) { m_wnd.SetControlText(m_nId, strText); }
  std::string GetWindowText() const { return m_wnd.GetControlText(m_nId); }
  void ShowWindow(bool bShow) { m_wnd.ShowControl(m_nId, bShow); }
  void EnableWindow(bool bEnable) { m_wnd.EnableControl(m_nId, bEnable); }
  int Id() const { return m_nId; }

 protected:
  IWindow& m_wnd;
  int m_nId;
};

class CStaticCtrl : public CControl {
 public:
  using CControl::CControl;
};

class CProgressCtrl : public CControl {
 public:
  using CControl::CControl;
  void SetRange32(int nLower, int nUpper) { m_wnd.SetProgressRange(m_nId, nLower, nUpper); }
  void SetPos(int nPos) { m_wnd.SetProgressPos(m_nId, nPos); }
};

// The web panel.
class CWebBrowser2 : public CControl {
 public:
  using CControl::CControl;
  // Passes no id, unlike the inherited calls: m_nId plays no part here.
  void Navigate(const std::string& strUrl) { m_wnd.Navigate(strUrl); }
  void SetVisible(bool bVisible) { m_wnd.SetBrowserVisible(bVisible); }
};

}  // namespace veltroy
