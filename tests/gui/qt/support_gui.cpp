#include "support_gui.h"

#include <QAbstractButton>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>

namespace veltroy::qt::test {

bool WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  // Sleeps in the event loop until an event comes; the deadline timer is one.
  bool bExpired = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&bExpired] { bExpired = true; });
  deadline.start(timeoutMs);
  while (!pred() && !bExpired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // Asks once more instead of returning !bExpired, so a condition that came true in the round
  // where the deadline fired still counts. pred must therefore stand being called again after it
  // has held.
  return pred();
}

CBoxAnswerer::CBoxAnswerer(std::vector<QMessageBox::StandardButton> answers) : m_answers(std::move(answers)) {
  auto* pTimer = new QTimer(&m_context);
  QObject::connect(pTimer, &QTimer::timeout, &m_context, [this] { Poll(); });
  pTimer->start(10);
}

CBoxAnswerer::~CBoxAnswerer() = default;

void CBoxAnswerer::Poll() {
  QMessageBox* pBox = OpenWidget<QMessageBox>();
  if (!pBox || pBox->property("veltroy_answered").toBool()) return;
  // Marked before m_onOpen and the click, since either may process events and let the next tick
  // find the same box still open; the mark keeps that tick from using up a second answer.
  pBox->setProperty("veltroy_answered", true);
  SeenBox seen;
  seen.caption = pBox->windowTitle();
  seen.text = pBox->text();
  seen.icon = pBox->icon();
  QList<QAbstractButton*> buttons = pBox->buttons();
  // Layout order, as the user sees them.
  std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
  for (QAbstractButton* pButton : buttons) seen.buttons.push_back(pButton->text());
  if (QPushButton* pDefault = pBox->defaultButton()) seen.defaultButton = pDefault->text();
  m_seen.push_back(seen);
  if (m_onOpen) m_onOpen(*pBox);
  QAbstractButton* pAnswer = nullptr;
  const size_t nIndex = m_seen.size() - 1;
  // Boxes and answers pair by position: with {No, Yes} the second box has nIndex 1 and gets Yes, a
  // third has 2 and no answer. button() is null when the box lacks that button, and then too the
  // leftmost one is clicked.
  if (nIndex < m_answers.size()) pAnswer = pBox->button(m_answers[nIndex]);
  if (!pAnswer && !buttons.isEmpty()) pAnswer = buttons.front();
  if (pAnswer) pAnswer->click();
}

CMenuAnswerer::CMenuAnswerer(std::vector<std::string> choices) : m_choices(std::move(choices)) {
  auto* pTimer = new QTimer(&m_context);
  QObject::connect(pTimer, &QTimer::timeout, &m_context, [this] { Poll(); });
  pTimer->start(10);
}

void CMenuAnswerer::Poll() {
  auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  if (!pMenu || pMenu->property("veltroy_answered").toBool()) return;
  pMenu->setProperty("veltroy_answered", true);
  std::vector<std::string> items;
  for (QAction* pAction : pMenu->actions()) items.push_back(pAction->text().toStdString());
  m_seen.push_back(items);
  const size_t nIndex = m_seen.size() - 1;
  // Past the end of the list the choice is empty, so the menu is closed without a click, as it is
  // when no item has the wanted text.
  const std::string strChoice = nIndex < m_choices.size() ? m_choices[nIndex] : std::string();
  for (QAction* pAction : pMenu->actions()) {
    if (!strChoice.empty() && pAction->text().toStdString() == strChoice) {
      // A real click: the menu hides and triggers its item.
      QTest::mouseClick(pMenu, Qt::LeftButton, {}, pMenu->actionGeometry(pAction).center());
      return;
    }
  }
  pMenu->close();
}

bool CRecordingEvents::OnInitDialog() {
  Record("OnInitDialog");
  if (m_onInit) m_onInit();
  return true;
}

void CRecordingEvents::OnTrayClick(unsigned nIconId, TrayClick click) {
  Record("OnTrayClick:" + std::to_string(nIconId) + (click == TrayClick::kLeft ? ":left" : ":right"));
}

void CRecordingEvents::OnTimer(unsigned nId) { Record("OnTimer:" + std::to_string(nId)); }

void CRecordingEvents::Record(const std::string& strEvent) {
  // Stored first, so m_onEvent already finds the event through Has or Count.
  m_events.push_back(strEvent);
  if (m_onEvent) m_onEvent(strEvent);
}

bool CRecordingEvents::Has(const std::string& strEvent) const { return Count(strEvent) > 0; }

int CRecordingEvents::Count(const std::string& strEvent) const {
  return int(std::count(m_events.begin(), m_events.end(), strEvent));
}

}  // namespace veltroy::qt::test
