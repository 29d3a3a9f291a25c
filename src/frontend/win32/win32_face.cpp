#include "frontend/win32/win32_face.h"

#include <ole2.h>

#include <string>

#include "frontend/win32/message_box.h"
#include "frontend/win32/web_panel.h"
#include "frontend/win32/win32_window.h"

namespace veltroy::win32 {

CWin32Face::CWin32Face(CThreads* pThreads) : m_pThreads(pThreads) {
  // The folder browser's new style needs OLE on this thread; shell links
  // use the same single-threaded apartment.
  m_bOle = SUCCEEDED(OleInitialize(nullptr));
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  if (!RegisterWebPanelClass()) return;
  m_pLoop = MakePollLoop();
}

CWin32Face::~CWin32Face() {
  // The loop goes while OLE is still up; OleUninitialize may only match an OleInitialize that
  // succeeded.
  m_pLoop.reset();
  if (m_bOle) OleUninitialize();
}

void CWin32Face::ShowAppMessage(const std::string& strText, const std::string& strCaption) {
  RunMessageBox(*m_pLoop, nullptr, strText, strCaption, MsgButtons::Ok, MsgIcon::Warning, kIdOk);
}

std::unique_ptr<IWindow> CWin32Face::CreateDialogWindow() {
  auto pWindow = std::make_unique<CWin32Window>(*m_pLoop, m_pThreads);
  if (!pWindow->Window()) {
    const unsigned long nError = GetLastError();
    ShowAppMessage("无法创建安装程序窗口(" + std::to_string(nError) + ")，请以 --silent 运行安装程序。", "错误");
    return nullptr;
  }
  return pWindow;
}

}  // namespace veltroy::win32
