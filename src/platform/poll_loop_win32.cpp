// The event loop on Windows: the message loop of a message-only window.
// Sockets report through WSAAsyncSelect, timers are SetTimer's, posted calls
// are PostMessage'd; a nested RunUntil (a modal box) pumps the same queue, so
// every notification keeps arriving while it runs.
//
// WSAAsyncSelect announces a condition once; the loop's watches are
// level-triggered. After each notification, and when a watch is set, the
// loop asks select() (no wait) what holds and calls the handler again while a
// watched condition remains, through one probe message per socket at a time.
#include <windows.h>
#include <winsock2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/event_loop.h"
#include "platform/socket_library.h"

namespace veltroy {
namespace {

constexpr UINT kMsgSocket = WM_APP + 1;  // from WSAAsyncSelect: wParam socket, lParam event and error
constexpr UINT kMsgProbe = WM_APP + 2;   // wParam socket: check its watched conditions
constexpr UINT kMsgPosted = WM_APP + 3;  // wParam 0: a Post, 1: a PostFromThread
constexpr UINT kMsgWake = WM_APP + 4;    // Quit: let GetMessage return

const wchar_t kClassName[] = L"VeltroyEventLoop";

class CWindowLoop final : public IEventLoop {
 public:
  CWindowLoop() {
    StartSocketLibrary();
    static const ATOM atom = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &CWindowLoop::WndProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kClassName;
      return RegisterClassExW(&wc);
    }();
    if (atom)
      m_hwnd =
          CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (m_hwnd) SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  ~CWindowLoop() override {
    for (const auto& [fd, watch] : m_watches) WSAAsyncSelect(static_cast<SOCKET>(fd), m_hwnd, 0, 0);
    for (const auto& [id, timer] : m_timers) ::KillTimer(m_hwnd, id);
    if (m_hwnd) {
      SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
      DestroyWindow(m_hwnd);
    }
  }

  void WatchFd(int fd, unsigned events, FdHandler handler) override {
    if (events == 0) {
      UnwatchFd(fd);
      return;
    }
    auto watch = std::make_shared<Watch>();
    watch->events = events;
    watch->handler = std::move(handler);
    auto it = m_watches.find(fd);
    if (it != m_watches.end()) watch->bProbePending = it->second->bProbePending;
    m_watches[fd] = watch;
    long lEvents = 0;
    if (events & kRead) lEvents |= FD_READ | FD_ACCEPT | FD_CLOSE | FD_OOB;
    if (events & kWrite) lEvents |= FD_WRITE | FD_CONNECT | FD_CLOSE;
    WSAAsyncSelect(static_cast<SOCKET>(fd), m_hwnd, kMsgSocket, lEvents);
    // A condition that already holds is reported without waiting for news.
    Probe(fd, *watch);
  }

  void UnwatchFd(int fd) override {
    auto it = m_watches.find(fd);
    if (it == m_watches.end()) return;
    WSAAsyncSelect(static_cast<SOCKET>(fd), m_hwnd, 0, 0);
    m_watches.erase(it);
  }

  TimerId StartTimer(uint32_t ms, bool periodic, std::function<void()> callback) override {
    TimerId id = ++m_nLastTimer;
    if (id == 0) id = ++m_nLastTimer;
    m_timers[id] = Timer{periodic, std::move(callback)};
    if (!SetTimer(m_hwnd, id, ms, nullptr)) m_timers.erase(id);
    return id;
  }

  void KillTimer(TimerId id) override {
    if (m_timers.erase(id)) ::KillTimer(m_hwnd, id);
  }

  void Post(std::function<void()> fn) override {
    m_posted.push_back(std::move(fn));
    PostMessageW(m_hwnd, kMsgPosted, 0, 0);
  }

  void PostFromThread(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      m_fromThreads.push_back(std::move(fn));
    }
    PostMessageW(m_hwnd, kMsgPosted, 1, 0);
  }

  int Run() override {
    RunUntil([] { return false; });
    return m_nQuitCode;
  }

  bool RunUntil(const std::function<bool()>& done) override {
    MSG msg;
    while (!m_bQuit && !done()) {
      const BOOL rc = GetMessageW(&msg, nullptr, 0, 0);
      if (rc == -1) break;
      if (rc == 0) {
        // WM_QUIT from someone else: end as Quit(0) would.
        Quit(0);
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return !m_bQuit;
  }

  void Quit(int code) override {
    if (!m_bQuit) {
      m_bQuit = true;
      m_nQuitCode = code;
    }
    PostMessageW(m_hwnd, kMsgWake, 0, 0);
  }

  bool QuitRequested() const override { return m_bQuit; }

  uint64_t NowMs() const override { return GetTickCount64(); }

  bool Ready() const { return m_hwnd != nullptr; }

 private:
  struct Watch {
    unsigned events = 0;
    FdHandler handler;
    bool bProbePending = false;
  };
  struct Timer {
    bool bPeriodic = false;
    std::function<void()> callback;
  };

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CWindowLoop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      switch (msg) {
        case kMsgSocket:
          self->OnSocket(static_cast<int>(wParam), WSAGETSELECTERROR(lParam) != 0);
          return 0;
        case kMsgProbe: {
          auto it = self->m_watches.find(static_cast<int>(wParam));
          if (it != self->m_watches.end()) it->second->bProbePending = false;
          self->OnSocket(static_cast<int>(wParam), false);
          return 0;
        }
        case kMsgPosted:
          self->OnPosted(wParam == 1);
          return 0;
        case WM_TIMER:
          self->OnTimer(static_cast<TimerId>(wParam));
          return 0;
        case kMsgWake:
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  // What of the watched conditions holds now (select without waiting).
  static unsigned Readiness(int fd, unsigned events) {
    const SOCKET s = static_cast<SOCKET>(fd);
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (events & kRead) FD_SET(s, &rd);
    if (events & kWrite) FD_SET(s, &wr);
    FD_SET(s, &ex);
    timeval tv{0, 0};
    if (select(0, &rd, &wr, &ex, &tv) == SOCKET_ERROR) return kError;
    unsigned ready = 0;
    if (FD_ISSET(s, &rd)) ready |= kRead;
    if (FD_ISSET(s, &wr)) ready |= kWrite;
    if (FD_ISSET(s, &ex)) ready |= kError;
    return ready;
  }

  void Probe(int fd, Watch& watch) {
    if (watch.bProbePending) return;
    watch.bProbePending = true;
    PostMessageW(m_hwnd, kMsgProbe, static_cast<WPARAM>(fd), 0);
  }

  void OnSocket(int fd, bool bError) {
    auto it = m_watches.find(fd);
    if (it == m_watches.end()) return;
    std::shared_ptr<Watch> watch = it->second;  // the handler may remove or replace it
    unsigned ready = Readiness(fd, watch->events);
    if (bError) ready |= kError;
    if (ready == 0) return;
    // An error or hang-up is reported with the watched conditions, so that
    // the handler's receive or send finds out which.
    if (ready & kError) ready |= watch->events;
    watch->handler(ready);
    auto again = m_watches.find(fd);
    if (again != m_watches.end()) Probe(fd, *again->second);
  }

  void OnPosted(bool bFromThread) {
    std::function<void()> fn;
    if (bFromThread) {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      if (m_fromThreads.empty()) return;
      fn = std::move(m_fromThreads.front());
      m_fromThreads.pop_front();
    } else {
      if (m_posted.empty()) return;
      fn = std::move(m_posted.front());
      m_posted.pop_front();
    }
    fn();
  }

  void OnTimer(TimerId id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
      ::KillTimer(m_hwnd, id);
      return;
    }
    std::function<void()> callback = it->second.callback;
    if (!it->second.bPeriodic) {
      ::KillTimer(m_hwnd, id);
      m_timers.erase(it);
    }
    callback();
  }

  HWND m_hwnd = nullptr;
  std::map<int, std::shared_ptr<Watch>> m_watches;
  std::map<TimerId, Timer> m_timers;
  TimerId m_nLastTimer = 0;
  std::deque<std::function<void()>> m_posted;
  std::mutex m_threadMutex;
  std::deque<std::function<void()>> m_fromThreads;
  bool m_bQuit = false;
  int m_nQuitCode = 0;
};

}  // namespace

std::unique_ptr<IEventLoop> MakePollLoop() {
  auto loop = std::make_unique<CWindowLoop>();
  if (!loop->Ready()) return nullptr;
  return loop;
}

}  // namespace veltroy
