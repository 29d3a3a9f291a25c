// The About box (template 100): icon, version line, notice, info line, OK.
#pragma once

#include <QDialog>
#include <QIcon>
#include <string>

#include "frontend/qt/dialog_layout.h"
#include "platform/event_loop.h"

namespace veltroy::qt {

class CAboutBox final : public QDialog {
 public:
  CAboutBox(QWidget* pOwner, const QIcon& icon, const std::string& strInfo);
  // Modal run inside the installer's loop; ends early when the loop quits.
  void Run(IEventLoop& loop);
  QWidget* Control(int nId) const;  // 1 (OK) and 1016 (info line)

 private:
  DialogUnits m_units;
};

}  // namespace veltroy::qt
