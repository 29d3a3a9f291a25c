#include "frontend/console/activity_loop.h"

namespace veltroy::console {

void CActivityLoop::WatchFd(int fd, unsigned events, FdHandler handler) {
  if (events == 0) {
    m_inner.WatchFd(fd, 0, nullptr);
    return;
  }
  // A fresh watch is a new connection attempt: its clock starts now.
  if (events & kWrite) NoteActivity();
  m_inner.WatchFd(fd, events, [this, h = std::move(handler)](unsigned ready) {
    if (ready & kRead) NoteActivity();
    h(ready);
  });
}

}  // namespace veltroy::console
