// The light web panel of the Windows face: control 1015 of the dialog, a
// window of our own class that draws the page's title and text. Pages are
// fetched with WinHTTP on a worker thread per load (bounded in size and
// time); the result comes back through the event loop. No scripts, no
// sub-resources: a page cannot make the installer fetch anything else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/win32/page_text.h"
#include "frontend/win32/win32_api.h"
#include "platform/event_loop.h"
#include "platform/threads.h"

namespace veltroy::win32 {

// Registers the panel's window class (once per process); false on failure.
bool RegisterWebPanelClass();

class CWebPanel {
 public:
  using LoadFinished = std::function<void(const std::string& strUrl)>;
  // onFinished is called once per Navigate, from the loop: after a load, a
  // failed load, an unknown scheme alike.
  // pThreads: where the pages are fetched (null: the default owner).
  CWebPanel(IEventLoop& loop, LoadFinished onFinished, CThreads* pThreads = nullptr);
  // Cancels what is still loading; nothing is reported afterwards.
  ~CWebPanel();
  CWebPanel(const CWebPanel&) = delete;
  CWebPanel& operator=(const CWebPanel&) = delete;

  // The dialog's control 1015.
  void Attach(HWND hwnd);
  HWND Window() const { return m_hwnd; }

  void Navigate(const std::string& strUrl);
  // What the panel shows: the latest navigation's page (empty after a
  // failed one).
  const PageText& Shown() const { return m_shown; }

  // The panel class's window procedure.
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  struct Load;
  void Paint(HDC hdc, const RECT& rc);
  void Finished(uint64_t nSerial, const std::string& strUrl, const PageText* pPage);

  IEventLoop& m_loop;
  CThreads& m_threads;
  LoadFinished m_onFinished;
  HWND m_hwnd = nullptr;
  PageText m_shown;
  uint64_t m_nSerial = 0;
  std::shared_ptr<bool> m_pAlive;
  std::vector<std::shared_ptr<Load>> m_loads;
  HFONT m_hTitleFont = nullptr;
  HFONT m_hTextFont = nullptr;
};

}  // namespace veltroy::win32
