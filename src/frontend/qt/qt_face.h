// The Qt face: the event loop, application boxes and the dialog window.
#pragma once

#include <memory>

#include "frontend/qt/qt_event_loop.h"
#include "platform/window.h"

namespace veltroy::qt {

class CQtFace final : public IFace {
 public:
  CQtFace();
  IEventLoop& Loop() override { return m_loop; }
  void ShowAppMessage(const std::string& strText, const std::string& strCaption) override;
  std::unique_ptr<IWindow> CreateDialogWindow() override;

 private:
  CQtEventLoop m_loop;
};

// What the Qt application needs before its first window: the Chinese
// translation of Qt's own texts (standard buttons) and the dialog font.
// Needs the application object; the translator stays installed.
void SetUpApplication();

}  // namespace veltroy::qt
