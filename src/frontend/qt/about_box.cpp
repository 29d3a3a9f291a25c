/*
 * Builds the About dialog from its template, with positions converted from dialog units to pixels,
 * and runs it inside the installer's loop. The constructor creates a widget per control and names
 * it after the control id, which is how Control finds it later. Run shows the dialog and returns
 * when it finishes or the loop quits.
 */
#include "frontend/qt/about_box.h"

#include <QLabel>
#include <QPushButton>

namespace veltroy::qt {

CAboutBox::CAboutBox(QWidget* pOwner, const QIcon& icon, const std::string& strInfo)
    : QDialog(pOwner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowSystemMenuHint) {
  const DialogTemplate& tpl = AboutDialogTemplate();
  setFont(DialogFont());
  // Measured after setFont, because every size below depends on the font really in use.
  m_units = MeasureDialogUnits(font());
  setWindowTitle(QString::fromUtf8(tpl.pszCaption));
  setWindowIcon(icon);
  setFixedSize(m_units.X(tpl.cx), m_units.Y(tpl.cy));
  for (const ControlTemplate& ctl : tpl.controls) {
    const Rect rc = m_units.ToPixels(ctl.x, ctl.y, ctl.cx, ctl.cy);
    QWidget* pWidget = nullptr;
    switch (ctl.kind) {
      case ControlKind::Icon: {
        // An icon control takes the icon's own size at its position.
        auto* pLabel = new QLabel(this);
        pLabel->setPixmap(icon.pixmap(32, 32));
        pLabel->setGeometry(rc.left, rc.top, 32, 32);
        // Skips the naming and sizing below, so Control cannot find the icon.
        continue;
      }
      case ControlKind::DefaultPushButton: {
        auto* pButton = new QPushButton(QString::fromUtf8(ctl.pszText), this);
        pButton->setDefault(true);
        connect(pButton, &QPushButton::clicked, this, &QDialog::accept);
        pWidget = pButton;
        break;
      }
      default: {
        auto* pLabel = new QLabel(this);
        pLabel->setTextFormat(Qt::PlainText);
        pLabel->setText(ctl.nId == kIdAboutInfo ? QString::fromStdString(strInfo) : QString::fromUtf8(ctl.pszText));
        pWidget = pLabel;
        break;
      }
    }
    pWidget->setObjectName(QString::number(ctl.nId));
    pWidget->setGeometry(rc.left, rc.top, rc.Width(), rc.Height());
  }
}

QWidget* CAboutBox::Control(int nId) const { return findChild<QWidget*>(QString::number(nId)); }

void CAboutBox::Run(IEventLoop& loop) {
  bool bDone = false;
  connect(this, &QDialog::finished, this, [&bDone] { bDone = true; });
  setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
  show();
  raise();
  activateWindow();
  // False means the loop quit while the box was still open, so it is hidden here.
  if (!loop.RunUntil([&bDone] { return bDone; })) hide();
  // The connected lambda refers to the local bDone and must not outlive this call.
  disconnect(this, &QDialog::finished, this, nullptr);
}

}  // namespace veltroy::qt
