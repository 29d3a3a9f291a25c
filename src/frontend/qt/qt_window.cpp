/*
 * Shows the installer's dialog with Qt widgets: it builds the controls from the template, runs the
 * loop and turns what the user does into IWindowEvents calls. User actions are queued through
 * Deliver, so the dialog logic runs from the loop and not inside a Qt signal, while timers call it
 * directly. The receiver is set for the length of DoModal, and without one an event is dropped.
 * Controls are found by their template id, and the boxes, the menu and the folder browser wait on
 * the same m_loop.
 */
#include "frontend/qt/qt_window.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>

#include "frontend/qt/about_box.h"
#include "frontend/qt/message_box.h"

// Resources of a static library are registered by hand, outside any namespace.
static void InitIconResource() {
  // The initialiser of a local static runs once, so repeated calls register the resource a single
  // time.
  static const bool bDone = [] {
    Q_INIT_RESOURCE(veltroy);
    return true;
  }();
  (void)bDone;
}

#include "platform/run_log.h"

namespace veltroy::qt {
namespace {

QString Q(const std::string& str) { return QString::fromStdString(str); }

// Where Qt would show a desktop's native dialog, tests want Qt's own
// widgets: those can be driven offscreen.
bool NativeDialogsAllowed() { return qgetenv("VELTROY_QT_NO_NATIVE_DIALOGS") != "1"; }

}  // namespace

// CustomizeWindowHint switches off the default title-bar set, so only the hints listed here apply;
// there is no maximise button, in keeping with the fixed size.
CSetupWidget::CSetupWidget(CQtWindow& owner)
    : QDialog(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      m_owner(owner) {}

void CSetupWidget::closeEvent(QCloseEvent* pEvent) {
  // The close box never closes by itself: the dialog logic asks first.
  pEvent->ignore();
  m_owner.RequestCancel();
}

// QDialog turns Escape into reject(). Leaving out the base call keeps the dialog open and makes
// Escape ask the same question as the close box.
void CSetupWidget::reject() { m_owner.RequestCancel(); }

void CSetupWidget::changeEvent(QEvent* pEvent) {
  QDialog::changeEvent(pEvent);
  if (pEvent->type() != QEvent::WindowStateChange || !pEvent->spontaneous()) return;
  // Only the window system's reports: a minimise through the title bar, or
  // the echo of one the dialog asked for itself.
  const auto* pState = static_cast<QWindowStateChangeEvent*>(pEvent);
  // The old state tells a new minimise from some other state change of a window that was minimised
  // already; only the first counts as newly minimised.
  m_owner.WindowSystemStateChanged(isMinimized() && !(pState->oldState() & Qt::WindowMinimized), isMinimized());
}

CQtWindow::CQtWindow(IEventLoop& loop) : m_loop(loop), m_pWidget(std::make_unique<CSetupWidget>(*this)) {
  m_icon = AppIcon();
  m_pWidget->setFont(DialogFont());
  // The font has to be set before this: the units are measured from it, and the window size and
  // each rectangle in BuildControls are derived from them.
  m_units = MeasureDialogUnits(m_pWidget->font());
  const DialogTemplate& tpl = SetupDialogTemplate();
  m_pWidget->setWindowTitle(QString::fromUtf8(tpl.pszCaption));
  m_pWidget->setWindowIcon(m_icon);
  m_pWidget->setFixedSize(m_units.X(tpl.cx), m_units.Y(tpl.cy));
  // With this policy a right click lists the widget's own actions, which is where AddAboutMenuItem
  // puts its entry.
  m_pWidget->setContextMenuPolicy(Qt::ActionsContextMenu);
  BuildControls();
}

// The loop outlives the window and the timer callbacks capture this, so the timers must be killed
// first. Destroying the widget also drops the calls Deliver has queued on it.
CQtWindow::~CQtWindow() {
  for (auto& [nId, timer] : m_timers) m_loop.KillTimer(timer);
  m_timers.clear();
  m_trays.clear();
  m_pEvents = nullptr;
  m_pWeb.reset();
  m_pWidget.reset();
}

QIcon CQtWindow::AppIcon() {
  // The resource must be registered before the path is looked up, or the icon would be empty.
  // SetUpApplication comes here before any window exists.
  InitIconResource();
  return QIcon(QStringLiteral(":/veltroy/icon.png"));
}

void CQtWindow::BuildControls() {
  m_pRadios = new QButtonGroup(m_pWidget.get());
  m_pRadios->setExclusive(true);
  QWidget* pParent = m_pWidget.get();
  for (const ControlTemplate& ctl : SetupDialogTemplate().controls) {
    const QString text = QString::fromUtf8(ctl.pszText);
    QWidget* pWidget = nullptr;
    switch (ctl.kind) {
      case ControlKind::WebPanel:
        m_pWeb = MakeWebPanel(pParent, [this](const std::string& strUrl) {
          // The URL is captured by value because the call runs later, when the reference handed to
          // this callback may be gone.
          Deliver([strUrl](IWindowEvents& ev) { ev.OnNavigateComplete2(strUrl); });
        });
        pWidget = m_pWeb->Widget();
        break;
      case ControlKind::PushButton:
      case ControlKind::DefaultPushButton: {
        auto* pButton = new QPushButton(text, pParent);
        const bool bDefault = ctl.kind == ControlKind::DefaultPushButton;
        pButton->setDefault(bDefault);
        // An autoDefault button takes over Enter while it has the focus. Cancel is left out, so
        // focus alone does not make Enter press it.
        pButton->setAutoDefault(ctl.nId != kIdCancelButton);
        const int nId = ctl.nId;
        QObject::connect(pButton, &QPushButton::clicked, pButton, [this, nId] {
          if (nId == kIdOkButton) Deliver([](IWindowEvents& ev) { ev.OnOK(); });
          if (nId == kIdCancelButton) RequestCancel();
          if (nId == kIdBrowse) Deliver([](IWindowEvents& ev) { ev.OnBrowse(); });
        });
        pWidget = pButton;
        break;
      }
      case ControlKind::Static:
      case ControlKind::StaticRight:
      case ControlKind::Icon: {
        auto* pLabel = new QLabel(text, pParent);
        // Otherwise QLabel guesses the format, and a text that looks like markup would be rendered
        // instead of shown as written.
        pLabel->setTextFormat(Qt::PlainText);
        pLabel->setAlignment((ctl.kind == ControlKind::StaticRight ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
        pWidget = pLabel;
        break;
      }
      case ControlKind::SmoothProgress: {
        auto* pBar = new QProgressBar(pParent);
        pBar->setTextVisible(false);
        pBar->setRange(0, 100);
        pBar->setValue(0);
        pWidget = pBar;
        break;
      }
      case ControlKind::HScrollEdit: {
        auto* pEdit = new QLineEdit(text, pParent);
        pEdit->setFrame(true);
        pWidget = pEdit;
        break;
      }
      case ControlKind::RadioGroupStart:
      case ControlKind::Radio: {
        auto* pRadio = new QRadioButton(text, pParent);
        // Both radio kinds join the one group, so a RadioGroupStart does not open a separate
        // exclusive set. The control id doubles as the button's id in the group.
        m_pRadios->addButton(pRadio, ctl.nId);
        pWidget = pRadio;
        break;
      }
    }
    const Rect rc = m_units.ToPixels(ctl.x, ctl.y, ctl.cx, ctl.cy);
    // The object name is the id in decimal, so control 1016 can be found as "1016".
    pWidget->setObjectName(QString::number(ctl.nId));
    pWidget->setGeometry(rc.left, rc.top, rc.Width(), rc.Height());
    pWidget->setVisible(ctl.bVisible);
    m_controls[ctl.nId] = pWidget;
    m_order.push_back(ctl.nId);
  }
  // Tab order is template order.
  QWidget* pPrevious = nullptr;
  for (int nId : m_order) {
    QWidget* pWidget = m_controls[nId];
    if (pPrevious) QWidget::setTabOrder(pPrevious, pWidget);
    pPrevious = pWidget;
  }
}

// Queues fn on the widget and looks for the receiver only when the call runs, so an event queued
// before DoModal ended finds m_pEvents null and is dropped. What fn uses must be captured by
// value, as the caller has returned by then.
void CQtWindow::Deliver(std::function<void(IWindowEvents&)> fn) {
  QMetaObject::invokeMethod(
      m_pWidget.get(),
      [this, fn = std::move(fn)] {
        if (m_pEvents) fn(*m_pEvents);
      },
      Qt::QueuedConnection);
}

// Shared by the close box, Escape and the Cancel button. Nothing closes here; OnCancel decides.
void CQtWindow::RequestCancel() {
  Deliver([](IWindowEvents& ev) { ev.OnCancel(); });
}

void CQtWindow::WindowSystemStateChanged(bool bNewlyMinimised, bool bMinimised) {
  // After ShowWindow(Minimize) the flag is set, so the echo (true, true) sends nothing. The
  // restore (false, false) clears it, and the next (true, true) is the user's and sends
  // OnMinimized.
  if (bNewlyMinimised && !m_bSelfMinimised) Deliver([](IWindowEvents& ev) { ev.OnMinimized(); });
  // Restored by the user: the next minimise is theirs again.
  if (!bMinimised) m_bSelfMinimised = false;
}

int CQtWindow::DoModal(IWindowEvents& events) {
  m_pEvents = &events;
  // Centred on the screen before initialisation, so that the geometry the
  // dialog logic reads and moves is where the window will be.
  if (QScreen* pScreen = QGuiApplication::primaryScreen()) {
    const QRect area = pScreen->availableGeometry();
    // On a 1920 by 1080 area at the origin, center() is (959, 539), so a 600 by 400 dialog goes to
    // (659, 339).
    m_pWidget->move(area.center() - QPoint(m_pWidget->width() / 2, m_pWidget->height() / 2));
  }
  events.OnInitDialog();
  // OnInitDialog may already have asked to quit. The window then never appears, and Run returns
  // the code without waiting.
  if (!m_loop.QuitRequested()) {
    m_pWidget->show();
    m_pWidget->raise();
    m_pWidget->activateWindow();
  }
  const int nCode = m_loop.Run();
  // Called while the receiver and the controls still exist, so the dialog logic can read them one
  // last time. The timers and tray icons go afterwards, which also covers any that OnDestroy
  // leaves behind.
  events.OnDestroy();
  m_pEvents = nullptr;
  for (auto& [nId, timer] : m_timers) m_loop.KillTimer(timer);
  m_timers.clear();
  m_trays.clear();
  m_pWidget->hide();
  return nCode;
}

// Returns null for an unknown id. The control methods below test for that, so setting something on
// a missing control does nothing.
QWidget* CQtWindow::Control(int nId) const {
  auto it = m_controls.find(nId);
  return it == m_controls.end() ? nullptr : it->second;
}

bool CQtWindow::HasControl(int nId) const { return Control(nId) != nullptr; }

void CQtWindow::ShowControl(int nId, bool bShow) {
  if (QWidget* pWidget = Control(nId)) pWidget->setVisible(bShow);
}

void CQtWindow::EnableControl(int nId, bool bEnable) {
  if (QWidget* pWidget = Control(nId)) pWidget->setEnabled(bEnable);
}

// The three classes are unrelated, so at most one cast succeeds; QAbstractButton covers push
// buttons and radios alike. A null pointer, a progress bar or the web panel matches none and is
// left alone.
void CQtWindow::SetControlText(int nId, const std::string& strText) {
  QWidget* pWidget = Control(nId);
  if (auto* pLabel = qobject_cast<QLabel*>(pWidget)) pLabel->setText(Q(strText));
  if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget)) pButton->setText(Q(strText));
  if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget)) pEdit->setText(Q(strText));
}

std::string CQtWindow::GetControlText(int nId) const {
  QWidget* pWidget = Control(nId);
  if (auto* pLabel = qobject_cast<QLabel*>(pWidget)) return pLabel->text().toStdString();
  if (auto* pButton = qobject_cast<QAbstractButton*>(pWidget)) return pButton->text().toStdString();
  if (auto* pEdit = qobject_cast<QLineEdit*>(pWidget)) return pEdit->text().toStdString();
  // A missing control and one without text look the same to the caller: both give an empty string.
  return {};
}

void CQtWindow::CheckRadioButton(int nFirstId, int nLastId, int nCheckId) {
  // Checking an id outside the range clears the range, which an exclusive
  // group allows only while it is not exclusive.
  m_pRadios->setExclusive(false);
  // With ids 10 to 12, checking 11 leaves only 11 set in the range, and checking 0 clears all
  // three. Radios outside the range are not touched.
  for (int nId = nFirstId; nId <= nLastId; ++nId) {
    if (auto* pRadio = qobject_cast<QRadioButton*>(Control(nId))) pRadio->setChecked(nId == nCheckId);
  }
  m_pRadios->setExclusive(true);
}

// Gives the first checked id in the range, or 0 when none is checked or the range is empty.
int CQtWindow::GetCheckedRadioButton(int nFirstId, int nLastId) const {
  for (int nId = nFirstId; nId <= nLastId; ++nId) {
    if (auto* pRadio = qobject_cast<QRadioButton*>(Control(nId)); pRadio && pRadio->isChecked()) return nId;
  }
  return 0;
}

void CQtWindow::SetProgressRange(int nId, int nLower, int nUpper) {
  // The upper end is never below the lower one: 10 and 5 give the range 10 to 10.
  if (auto* pBar = qobject_cast<QProgressBar*>(Control(nId))) pBar->setRange(nLower, std::max(nLower, nUpper));
}

// In a range of 0 to 100, a position of 120 shows as 100 and -5 as 0.
void CQtWindow::SetProgressPos(int nId, int nPos) {
  // A progress control clamps; QProgressBar would ignore a value outside.
  if (auto* pBar = qobject_cast<QProgressBar*>(Control(nId)))
    pBar->setValue(std::clamp(nPos, pBar->minimum(), pBar->maximum()));
}

Rect CQtWindow::GetControlRect(int nId) const {
  QWidget* pWidget = Control(nId);
  if (!pWidget) return {};
  const QRect rc = pWidget->geometry();
  // QRect::right() is the last pixel inside, one less than the edge wanted here. A control at 10
  // with width 50 gives right 60, where right() would say 59.
  return Rect{rc.left(), rc.top(), rc.left() + rc.width(), rc.top() + rc.height()};
}

void CQtWindow::MoveControl(int nId, const Rect& rc, bool bRepaint) {
  QWidget* pWidget = Control(nId);
  if (!pWidget) return;
  // A rectangle with its edges crossed becomes an empty one instead of passing a negative size to
  // Qt.
  pWidget->setGeometry(rc.left, rc.top, std::max(0, rc.Width()), std::max(0, rc.Height()));
  if (bRepaint) m_pWidget->update();
}

Rect CQtWindow::GetWindowRect() const {
  const QRect rc = m_pWidget->frameGeometry();
  return Rect{rc.left(), rc.top(), rc.left() + rc.width(), rc.top() + rc.height()};
}

void CQtWindow::MoveWindow(const Rect& rc, bool bRepaint) {
  // The rectangle includes the frame; the widget's size is its client area.
  const QRect frame = m_pWidget->frameGeometry();
  const QRect client = m_pWidget->geometry();
  const int nExtraW = frame.width() - client.width();
  const int nExtraH = frame.height() - client.height();
  // With a frame of 610 by 440 around a client area of 600 by 400, the extras are 10 and 40, so a
  // request for 710 by 540 sets a client size of 700 by 500. The size is fixed again because the
  // user must not resize the dialog; move() already counts from the frame's corner.
  m_pWidget->setFixedSize(std::max(0, rc.Width() - nExtraW), std::max(0, rc.Height() - nExtraH));
  m_pWidget->move(rc.left, rc.top);
  if (bRepaint) m_pWidget->update();
}

// The bare caption and the suffix are kept apart, so either can change without the suffix piling
// up. "Setup" with "2 MB/s" shows "Setup — 2 MB/s", and an empty suffix shows the caption alone.
void CQtWindow::SetCaption(const std::string& strCaption) {
  m_strCaption = strCaption;
  m_pWidget->setWindowTitle(Q(m_strLimitRate.empty() ? m_strCaption : m_strCaption + " — " + m_strLimitRate));
}

void CQtWindow::ShowLimitRate(const std::string& strText) {
  m_strLimitRate = strText;
  SetCaption(m_strCaption);
}

void CQtWindow::ShowWindow(ShowCmd cmd) {
  // Set before the switch, since the state change may be reported as soon as the window is
  // minimised. Hide and Normal clear it.
  m_bSelfMinimised = cmd == ShowCmd::Minimize;
  switch (cmd) {
    case ShowCmd::Hide:
      m_pWidget->hide();
      break;
    case ShowCmd::Normal:
      m_pWidget->showNormal();
      m_pWidget->raise();
      m_pWidget->activateWindow();
      break;
    case ShowCmd::Minimize:
      // Not a title-bar minimise: no step report for it, nor for its echo.
      m_pWidget->showMinimized();
      break;
  }
}

void CQtWindow::SetForegroundWindow() {
  m_pWidget->raise();
  m_pWidget->activateWindow();
}

// Only the first call adds anything; later ones leave the entry and its text as they are. The
// command number is not needed, because the action reports through OnAboutChosen.
void CQtWindow::AddAboutMenuItem(unsigned /*nCommand*/, const std::string& strText) {
  // The window menu of this desktop belongs to the window manager: the
  // entry lives in the dialog's own context menu.
  if (m_pAboutAction) return;
  auto* pSeparator = new QAction(m_pWidget.get());
  pSeparator->setSeparator(true);
  m_pWidget->addAction(pSeparator);
  m_pAboutAction = new QAction(Q(strText), m_pWidget.get());
  QObject::connect(m_pAboutAction, &QAction::triggered, m_pWidget.get(),
                   [this] { Deliver([](IWindowEvents& ev) { ev.OnAboutChosen(); }); });
  m_pWidget->addAction(m_pAboutAction);
}

int CQtWindow::MessageBox(const std::string& strText, const std::string& strCaption, MsgButtons buttons, MsgIcon icon,
                          int nDefaultButton) {
  // A box owned by a hidden or minimised dialog could go unseen (window
  // managers hide the transients of an iconified window): it stands alone.
  QWidget* pOwner = m_pWidget->isVisible() && !m_pWidget->isMinimized() ? m_pWidget.get() : nullptr;
  RunLog("box [" + strCaption + "] " + strText);
  // This waits in m_loop, so timers and queued events can reach the dialog logic while the box is
  // open.
  const int nAnswer = RunMessageBox(m_loop, pOwner, strText, strCaption, buttons, icon, nDefaultButton);
  // A box with only OK has one possible answer, so just the real choices are logged.
  if (buttons != MsgButtons::Ok) RunLog(std::string("answered ") + MsgResultName(nAnswer));
  return nAnswer;
}

// Returns nullopt when the user cancels or the loop quits, and an empty string when the dialog was
// accepted without a selection, so callers must tell the two apart.
std::optional<std::string> CQtWindow::BrowseForFolder(const std::string& strTitle) {
  QFileDialog dialog(m_pWidget.get(), Q(strTitle), QDir::rootPath());
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  if (!NativeDialogsAllowed()) dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setWindowModality(Qt::WindowModal);
  bool bDone = false;
  QObject::connect(&dialog, &QDialog::finished, &dialog, [&bDone] { bDone = true; });
  // Shown without exec(), so that the wait below belongs to the installer's loop: a quit makes
  // RunUntil return false, and the dialog is taken down here.
  dialog.show();
  if (!m_loop.RunUntil([&bDone] { return bDone; })) {
    dialog.hide();
    return std::nullopt;
  }
  if (dialog.result() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::string();
  return QDir::toNativeSeparators(chosen.front()).toStdString();
}

void CQtWindow::ShowAboutBox(const std::string& strInfo) {
  CAboutBox box(m_pWidget.get(), m_icon, strInfo);
  box.Run(m_loop);
}

// Returns the chosen item's command, or 0 when the menu closes without a choice. An item whose
// command is 0 could therefore not be told from a dismissal.
unsigned CQtWindow::TrackPopupMenu(const std::vector<MenuItem>& items) {
  QMenu menu(m_pWidget.get());
  unsigned nChosen = 0;
  for (const MenuItem& item : items) {
    QAction* pAction = menu.addAction(Q(item.strText));
    const unsigned nCommand = item.nCommand;
    QObject::connect(pAction, &QAction::triggered, &menu, [&nChosen, nCommand] { nChosen = nCommand; });
  }
  // aboutToHide may come before triggered. The condition is asked only between rounds of the loop,
  // so a choice has been stored by the time the wait ends.
  bool bClosed = false;
  QObject::connect(&menu, &QMenu::aboutToHide, &menu, [&bClosed] { bClosed = true; });
  menu.popup(QCursor::pos());
  // A choice hides the menu and triggers its item in the same round.
  m_loop.RunUntil([&] { return bClosed || nChosen != 0; });
  // A quit can end the wait while the menu is still open.
  if (menu.isVisible()) menu.close();
  return nChosen;
}

QSystemTrayIcon* CQtWindow::TrayIcon(unsigned nIconId) const {
  auto it = m_trays.find(nIconId);
  return it == m_trays.end() ? nullptr : it->second.get();
}

bool CQtWindow::TrayAdd(unsigned nIconId, const std::string& strTip) {
  // When m_trayOverride holds a value, it decides in place of the desktop's own answer.
  const bool bAvailable = m_trayOverride.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (!bAvailable) return false;
  auto pTray = std::make_unique<QSystemTrayIcon>(m_icon);
  pTray->setToolTip(Q(strTip));
  QObject::connect(pTray.get(), &QSystemTrayIcon::activated, m_pWidget.get(),
                   [this, nIconId](QSystemTrayIcon::ActivationReason reason) {
                     // Double and middle clicks are ignored; Trigger is reported as a left click
                     // and Context as a right one.
                     if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context) return;
                     const TrayClick click = reason == QSystemTrayIcon::Trigger ? TrayClick::kLeft : TrayClick::kRight;
                     // Being queued, the call lets OnTrayClick use TrayDelete without destroying
                     // the icon inside its own signal.
                     Deliver([nIconId, click](IWindowEvents& ev) { ev.OnTrayClick(nIconId, click); });
                   });
  pTray->show();
  // An icon already stored under this id is destroyed by the assignment, so each id has at most
  // one.
  m_trays[nIconId] = std::move(pTray);
  return true;
}

bool CQtWindow::TrayDelete(unsigned nIconId) {
  auto it = m_trays.find(nIconId);
  if (it == m_trays.end()) return false;
  it->second->hide();
  m_trays.erase(it);
  return true;
}

void CQtWindow::Navigate(const std::string& strUrl) {
  // m_pWeb is null if the template has no web panel; this call and SetBrowserVisible then do
  // nothing.
  if (m_pWeb) m_pWeb->Navigate(Q(strUrl));
}

void CQtWindow::SetBrowserVisible(bool bVisible) {
  if (m_pWeb) m_pWeb->Widget()->setVisible(bVisible);
}

// Setting an id that is already running restarts it with the new interval, as the old loop timer
// is killed first. The timer repeats until KillTimer, the end of DoModal or the destructor stops
// it.
void CQtWindow::SetTimer(unsigned nId, uint32_t nMs) {
  KillTimer(nId);
  m_timers[nId] = m_loop.StartTimer(nMs, true, [this, nId] {
    if (m_pEvents) m_pEvents->OnTimer(nId);
  });
}

// Translates the dialog's timer id to the loop's own. An id that is not running is ignored, so
// stopping a timer twice does no harm.
void CQtWindow::KillTimer(unsigned nId) {
  auto it = m_timers.find(nId);
  if (it == m_timers.end()) return;
  m_loop.KillTimer(it->second);
  m_timers.erase(it);
}

// Returns at once. The wait in DoModal and any nested one end afterwards, and the code becomes
// DoModal's result.
void CQtWindow::PostQuit(int nCode) { m_loop.Quit(nCode); }

}  // namespace veltroy::qt
