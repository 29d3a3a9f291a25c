// The installer dialog on Qt Widgets: template 102 built from its table at
// the dialog font's metrics, with the tray icon, the web panel, message
// boxes, the folder browser and window timers. Every user action reaches
// the dialog logic (IWindowEvents) through the event loop, never from
// inside a Qt input handler.
#pragma once

#include <QDialog>
#include <QIcon>
#include <map>
#include <memory>
#include <vector>

#include "frontend/qt/dialog_layout.h"
#include "frontend/qt/web_panel.h"
#include "platform/window.h"

class QButtonGroup;
class QSystemTrayIcon;
class QAction;

namespace veltroy::qt {

class CQtWindow;

// The top-level widget: refuses to close (the close box and Escape ask the
// dialog logic) and tells a minimise through the title bar.
class CSetupWidget final : public QDialog {
 public:
  explicit CSetupWidget(CQtWindow& owner);

 protected:
  void closeEvent(QCloseEvent* pEvent) override;
  void changeEvent(QEvent* pEvent) override;

 public:
  void reject() override;  // Escape

 private:
  CQtWindow& m_owner;
};

class CQtWindow final : public IWindow {
 public:
  explicit CQtWindow(IEventLoop& loop);
  ~CQtWindow() override;
  CQtWindow(const CQtWindow&) = delete;
  CQtWindow& operator=(const CQtWindow&) = delete;

  int DoModal(IWindowEvents& events) override;
  IEventLoop& Loop() override { return m_loop; }

  bool HasControl(int nId) const override;
  void ShowControl(int nId, bool bShow) override;
  void EnableControl(int nId, bool bEnable) override;
  void SetControlText(int nId, const std::string& strText) override;
  std::string GetControlText(int nId) const override;
  void CheckRadioButton(int nFirstId, int nLastId, int nCheckId) override;
  int GetCheckedRadioButton(int nFirstId, int nLastId) const override;
  void SetProgressRange(int nId, int nLower, int nUpper) override;
  void SetProgressPos(int nId, int nPos) override;

  std::vector<int> ChildControls() const override { return m_order; }
  Rect GetControlRect(int nId) const override;
  void MoveControl(int nId, const Rect& rc, bool bRepaint) override;
  Rect GetWindowRect() const override;
  void MoveWindow(const Rect& rc, bool bRepaint) override;

  void SetCaption(const std::string& strCaption) override;
  void ShowLimitRate(const std::string& strText) override;
  void ShowWindow(ShowCmd cmd) override;
  void SetForegroundWindow() override;
  void AddAboutMenuItem(unsigned nCommand, const std::string& strText) override;

  int MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon,
                 int nDefaultButton) override;
  std::optional<std::string> BrowseForFolder(const std::string& strTitle) override;
  void ShowAboutBox(const std::string& strInfo) override;
  unsigned TrackPopupMenu(const std::vector<MenuItem>& items) override;

  bool TrayAdd(unsigned nIconId, const std::string& strTip) override;
  bool TrayDelete(unsigned nIconId) override;

  void Navigate(const std::string& strUrl) override;
  void SetBrowserVisible(bool bVisible) override;

  void SetTimer(unsigned nId, uint32_t nMs) override;
  void KillTimer(unsigned nId) override;
  void PostQuit(int nCode) override;

  // For the face and its tests.
  CSetupWidget& Widget() { return *m_pWidget; }
  QWidget* Control(int nId) const;
  const DialogUnits& Units() const { return m_units; }
  IWebPanel& WebPanel() { return *m_pWeb; }
  QSystemTrayIcon* TrayIcon(unsigned nIconId) const;
  QAction* AboutAction() const { return m_pAboutAction; }
  // Tests on a platform without a tray pretend to have one.
  void SetTrayAvailableOverride(std::optional<bool> bAvailable) { m_trayOverride = bAvailable; }
  static QIcon AppIcon();

  // Routed from the widget.
  void RequestCancel();
  void WindowSystemStateChanged(bool bNewlyMinimised, bool bMinimised);

 private:
  void BuildControls();
  // Calls fn with the dialog logic later on the loop, if the dialog still runs.
  void Deliver(std::function<void(IWindowEvents&)> fn);

  IEventLoop& m_loop;
  std::unique_ptr<CSetupWidget> m_pWidget;
  std::unique_ptr<IWebPanel> m_pWeb;
  DialogUnits m_units;
  QIcon m_icon;
  std::map<int, QWidget*> m_controls;  // owned by m_pWidget
  std::vector<int> m_order;
  QButtonGroup* m_pRadios = nullptr;
  QAction* m_pAboutAction = nullptr;
  std::map<unsigned, std::unique_ptr<QSystemTrayIcon>> m_trays;
  std::map<unsigned, IEventLoop::TimerId> m_timers;
  std::optional<bool> m_trayOverride;
  IWindowEvents* m_pEvents = nullptr;
  bool m_bSelfMinimised = false;             // the last ShowWindow minimised
  std::string m_strCaption, m_strLimitRate;  // the title is the caption, then the limit
};

}  // namespace veltroy::qt
