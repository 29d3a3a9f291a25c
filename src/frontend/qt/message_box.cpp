/*
 * Shows a modal message box inside the installer's loop and turns the clicked button into an
 * answer id. ButtonsOf pairs each Qt button with its answer; RunMessageBox uses that list both to
 * build the box and to look up the click. If the loop quits first, or no listed button was
 * clicked, NeutralAnswer supplies the result.
 */
#include "frontend/qt/message_box.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <utility>
#include <vector>

namespace veltroy::qt {
namespace {

// A box that cannot be dismissed without an answer, as an
// Abort/Retry/Ignore box has no cancel: Escape and the close box do nothing.
class CAnswerBox final : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;
  bool m_bNeedsAnswer = false;
  // Set just before hiding, so that closeEvent no longer refuses.
  bool m_bClosingAnyway = false;  // the loop quit: the box goes regardless

 protected:
  void keyPressEvent(QKeyEvent* pEvent) override {
    if (m_bNeedsAnswer && pEvent->key() == Qt::Key_Escape) {
      // Accepted here so that the key reaches neither QMessageBox nor a parent widget.
      pEvent->accept();
      return;
    }
    QMessageBox::keyPressEvent(pEvent);
  }
  void closeEvent(QCloseEvent* pEvent) override {
    if (m_bNeedsAnswer && !m_bClosingAnyway) {
      pEvent->ignore();
      return;
    }
    QMessageBox::closeEvent(pEvent);
  }
};

QMessageBox::Icon ToQt(MsgIcon icon) {
  switch (icon) {
    case MsgIcon::Warning:
      return QMessageBox::Warning;
    case MsgIcon::Error:
      return QMessageBox::Critical;
    case MsgIcon::Question:
      return QMessageBox::Question;
    case MsgIcon::Information:
      return QMessageBox::Information;
    case MsgIcon::None:
      break;
  }
  // Reached for MsgIcon::None and for values the switch does not name.
  return QMessageBox::NoIcon;
}

// The buttons in their order on the box, with their answers.
std::vector<std::pair<QMessageBox::StandardButton, int>> ButtonsOf(MsgButtons buttons) {
  switch (buttons) {
    case MsgButtons::YesNo:
      return {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}};
    case MsgButtons::AbortRetryIgnore:
      return {{QMessageBox::Abort, kIdAbort}, {QMessageBox::Retry, kIdRetry}, {QMessageBox::Ignore, kIdIgnore}};
    case MsgButtons::RetryCancel:
      return {{QMessageBox::Retry, kIdRetry}, {QMessageBox::Cancel, kIdCancel}};
    case MsgButtons::Ok:
      break;
  }
  return {{QMessageBox::Ok, kIdOk}};
}

}  // namespace

int RunMessageBox(IEventLoop& loop, QWidget* pOwner, const std::string& strText, const std::string& strCaption,
                  MsgButtons buttons, MsgIcon icon, int nDefaultButton) {
  CAnswerBox box(ToQt(icon), QString::fromStdString(strCaption), QString::fromStdString(strText), QMessageBox::NoButton,
                 pOwner);
  // Texts are shown literally; characters such as '<' are not taken as markup.
  box.setTextFormat(Qt::PlainText);
  box.m_bNeedsAnswer = buttons == MsgButtons::AbortRetryIgnore;
  const auto answers = ButtonsOf(buttons);
  QPushButton* pDefault = nullptr;
  for (const auto& [standard, nAnswer] : answers) {
    QPushButton* pButton = box.addButton(standard);
    // The first button is the default until one matches. For Abort, Retry, Ignore with kIdRetry,
    // Abort is taken first, Retry replaces it and Ignore changes nothing.
    if (nAnswer == nDefaultButton || !pDefault) pDefault = pButton;
  }
  box.setDefaultButton(pDefault);
  // Makes Escape and the close box answer No. Retry/Cancel needs no such line, since Qt picks a
  // Cancel button by itself.
  if (buttons == MsgButtons::YesNo) box.setEscapeButton(box.button(QMessageBox::No));
  if (buttons == MsgButtons::Ok) box.setEscapeButton(box.button(QMessageBox::Ok));
  box.setWindowModality(pOwner ? Qt::WindowModal : Qt::ApplicationModal);

  bool bDone = false;
  // box is a local declared before bDone, but finished can only arrive while the loop below runs,
  // when both exist.
  QObject::connect(&box, &QDialog::finished, &box, [&bDone] { bDone = true; });
  box.show();
  box.raise();
  box.activateWindow();
  // False means the loop was asked to quit with the box still open.
  if (!loop.RunUntil([&bDone] { return bDone; })) {
    box.m_bClosingAnyway = true;
    box.hide();
    return NeutralAnswer(buttons);
  }
  QAbstractButton* pClicked = box.clickedButton();
  for (const auto& [standard, nAnswer] : answers) {
    if (pClicked && pClicked == box.button(standard)) return nAnswer;
  }
  return NeutralAnswer(buttons);
}

}  // namespace veltroy::qt
