/*
 * Looks for a quit request on a loop timer, where m_bClosed keeps the close function from running
 * twice; the destructor kills the timer because its callback uses this object.
 */
#include "frontend/win32/modal_quit.h"

namespace veltroy::win32 {

namespace {
constexpr uint32_t kCheckMs = 100;
}

CModalQuitWatch::CModalQuitWatch(IEventLoop& loop, std::function<void()> fnClose)
    : m_loop(loop), m_fnClose(std::move(fnClose)) {
  m_timer = m_loop.StartTimer(kCheckMs, true, [this] {
    if (m_bClosed || !m_loop.QuitRequested()) return;
    m_bClosed = true;
    if (m_fnClose) m_fnClose();
  });
}

CModalQuitWatch::~CModalQuitWatch() { m_loop.KillTimer(m_timer); }

}  // namespace veltroy::win32
