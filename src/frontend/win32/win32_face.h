// The Windows face: the event loop of the thread (the message loop), the
// component runtime the folder browser and shell links need, the common
// controls, application boxes and the dialog window.
#pragma once

#include <memory>

#include "frontend/win32/win32_api.h"
#include "platform/threads.h"
#include "platform/window.h"

namespace veltroy::win32 {

class CWin32Face final : public IFace {
 public:
  // pThreads: where the window's web panel fetches its pages (the
  // application's; null: the default owner).
  explicit CWin32Face(CThreads* pThreads = nullptr);
  ~CWin32Face() override;
  CWin32Face(const CWin32Face&) = delete;
  CWin32Face& operator=(const CWin32Face&) = delete;

  // False when the loop or the window classes could not be made.
  bool Ready() const { return m_pLoop != nullptr; }
  IEventLoop& Loop() override { return *m_pLoop; }
  void ShowAppMessage(const std::string& strText, const std::string& strCaption) override;
  std::unique_ptr<IWindow> CreateDialogWindow() override;

 private:
  std::unique_ptr<IEventLoop> m_pLoop;
  CThreads* m_pThreads;
  bool m_bOle = false;
};

}  // namespace veltroy::win32
