// Modal system UI (message boxes, the folder browser, the About box, a popup
// menu) runs the system's own nested loop, which serves the installer's
// sockets and timers as any loop of the thread does. When the installer is
// asked to quit meanwhile, that UI must go too: CModalQuitWatch calls its
// close function once, from a loop timer, after Quit was requested.
#pragma once

#include <functional>

#include "platform/event_loop.h"

namespace veltroy::win32 {

class CModalQuitWatch {
 public:
  CModalQuitWatch(IEventLoop& loop, std::function<void()> fnClose);
  ~CModalQuitWatch();
  CModalQuitWatch(const CModalQuitWatch&) = delete;
  CModalQuitWatch& operator=(const CModalQuitWatch&) = delete;

 private:
  IEventLoop& m_loop;
  std::function<void()> m_fnClose;
  IEventLoop::TimerId m_timer = 0;
  bool m_bClosed = false;
};

}  // namespace veltroy::win32
