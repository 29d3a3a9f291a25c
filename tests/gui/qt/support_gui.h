// Helpers of the GUI tests: waiting for events with a deadline, answering
// boxes and menus from the loop, a recording dialog logic.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace veltroy::qt::test {

// Processes events until pred holds or timeoutMs passed; returns pred().
bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000);

// The box, menu or dialog that is open now (top-level and visible), or null.
template <class T>
T* OpenWidget() {
  for (QWidget* pWidget : QApplication::topLevelWidgets()) {
    if (auto* p = dynamic_cast<T*>(pWidget); p && p->isVisible()) return p;
  }
  return nullptr;
}

// What a message box showed.
struct SeenBox {
  QString caption, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<QString> buttons;  // texts, in order
  QString defaultButton;
};

// Watches for message boxes from the event loop and answers each with the
// next button of its list (then with the first button).
class CBoxAnswerer {
 public:
  explicit CBoxAnswerer(std::vector<QMessageBox::StandardButton> answers = {});
  ~CBoxAnswerer();
  const std::vector<SeenBox>& Seen() const { return m_seen; }
  // Run before the box is answered, while it is open.
  std::function<void(QMessageBox&)> m_onOpen;

 private:
  void Poll();
  std::vector<QMessageBox::StandardButton> m_answers;
  std::vector<SeenBox> m_seen;
  QObject m_context;
};

// Watches for popup menus and answers each with the next entry of its list:
// the text of the item to click, or "" to dismiss the menu.
class CMenuAnswerer {
 public:
  explicit CMenuAnswerer(std::vector<std::string> choices);
  // The item texts of each menu seen.
  const std::vector<std::vector<std::string>>& Seen() const { return m_seen; }

 private:
  void Poll();
  std::vector<std::string> m_choices;
  std::vector<std::vector<std::string>> m_seen;
  QObject m_context;
};

// A dialog logic that records what reaches it.
class CRecordingEvents : public IWindowEvents {
 public:
  bool OnInitDialog() override;
  void OnOK() override { Record("OnOK"); }
  void OnCancel() override { Record("OnCancel"); }
  void OnBrowse() override { Record("OnBrowse"); }
  void OnAboutChosen() override { Record("OnAboutChosen"); }
  void OnMinimized() override { Record("OnMinimized"); }
  void OnTrayClick(unsigned nIconId, TrayClick click) override;
  void OnNavigateComplete2(const std::string& strUrl) override { Record("OnNavigateComplete2:" + strUrl); }
  void OnTimer(unsigned nId) override;
  void OnDestroy() override { Record("OnDestroy"); }

  bool Has(const std::string& strEvent) const;
  int Count(const std::string& strEvent) const;
  void Record(const std::string& strEvent);

  std::vector<std::string> m_events;
  std::function<void()> m_onInit;
  std::function<void(const std::string&)> m_onEvent;  // after each record
};

}  // namespace veltroy::qt::test
