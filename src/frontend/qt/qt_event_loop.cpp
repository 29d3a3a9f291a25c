#include "frontend/qt/qt_event_loop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>

#include "frontend/qt/loop_gap_probe.h"

namespace veltroy::qt {

struct CQtEventLoop::Watch {
  uint64_t nSerial = 0;  // tells a reused descriptor's new watch from the old one
  unsigned nMask = 0;
  std::shared_ptr<FdHandler> pHandler;
  QSocketNotifier* pRead = nullptr;  // owned by m_pContext until retired
  QSocketNotifier* pWrite = nullptr;
};

struct CQtEventLoop::Timer {
  QTimer* pTimer = nullptr;  // owned by m_pContext until retired
  bool bPeriodic = false;
  std::shared_ptr<std::function<void()>> pCallback;
};

CQtEventLoop::CQtEventLoop()
    : m_pContext(std::make_unique<QObject>()), m_pGapProbe(CLoopGapProbe::FromEnvironment(m_pContext.get())) {}

CQtEventLoop::~CQtEventLoop() {
  // Notifiers must be off before the owners close their descriptors; the
  // context takes every notifier and timer with it.
  for (auto& [fd, pWatch] : m_watches) {
    if (pWatch->pRead) pWatch->pRead->setEnabled(false);
    if (pWatch->pWrite) pWatch->pWrite->setEnabled(false);
  }
  m_pGapProbe.reset();
  m_watches.clear();
  m_timers.clear();
  m_pContext.reset();
}

void CQtEventLoop::Retire(QObject* pObject) {
  if (!pObject) return;
  pObject->disconnect();
  // Never delete a notifier or timer inside its own signal: it may be the
  // one calling us. Its parent still owns it if the loop goes first.
  pObject->deleteLater();
}

QSocketNotifier* CQtEventLoop::MakeNotifier(int fd, unsigned event) {
  auto type = event == kRead ? QSocketNotifier::Read : QSocketNotifier::Write;
  auto* pNotifier = new QSocketNotifier(fd, type, m_pContext.get());
  return pNotifier;
}

void CQtEventLoop::WatchFd(int fd, unsigned events, FdHandler handler) {
  events &= kRead | kWrite;
  if (fd < 0) return;
  if (events == 0) {
    UnwatchFd(fd);
    return;
  }
  auto& pWatch = m_watches[fd];
  if (!pWatch) {
    pWatch = std::make_unique<Watch>();
    pWatch->nSerial = ++m_nWatchSerial;
  }
  Watch* pW = pWatch.get();
  const uint64_t nSerial = pW->nSerial;
  // Replacing the handler while it runs is allowed: the running call holds
  // its own reference.
  pW->pHandler = std::make_shared<FdHandler>(std::move(handler));
  pW->nMask = events;
  for (unsigned event : {unsigned(kRead), unsigned(kWrite)}) {
    QSocketNotifier*& pNotifier = event == kRead ? pW->pRead : pW->pWrite;
    const bool bWant = (events & event) != 0;
    if (bWant && !pNotifier) {
      pNotifier = MakeNotifier(fd, event);
      QObject::connect(pNotifier, &QSocketNotifier::activated, m_pContext.get(),
                       [this, fd, event, nSerial] { OnNotifier(fd, event, nSerial); });
    }
    // A notifier left on for an event nobody waits for spins the loop.
    if (pNotifier && pNotifier->isEnabled() != bWant) pNotifier->setEnabled(bWant);
  }
}

void CQtEventLoop::UnwatchFd(int fd) {
  auto it = m_watches.find(fd);
  if (it == m_watches.end()) return;
  Watch* pW = it->second.get();
  for (QSocketNotifier* pNotifier : {pW->pRead, pW->pWrite}) {
    if (!pNotifier) continue;
    pNotifier->setEnabled(false);
    Retire(pNotifier);
  }
  m_watches.erase(it);
}

void CQtEventLoop::OnNotifier(int fd, unsigned event, uint64_t nSerial) {
  auto it = m_watches.find(fd);
  // A watch removed (or replaced for a reused descriptor) earlier in this
  // round gets no call.
  if (it == m_watches.end() || it->second->nSerial != nSerial || !(it->second->nMask & event)) return;
  std::shared_ptr<FdHandler> pHandler = it->second->pHandler;
  if (pHandler && *pHandler) (*pHandler)(event);
}

IEventLoop::TimerId CQtEventLoop::StartTimer(uint32_t ms, bool periodic, std::function<void()> callback) {
  TimerId id = m_nNextTimer++;
  if (id == 0) id = m_nNextTimer++;
  while (m_timers.count(id)) id = m_nNextTimer++;
  auto pTimer = std::make_unique<Timer>();
  pTimer->bPeriodic = periodic;
  pTimer->pCallback = std::make_shared<std::function<void()>>(std::move(callback));
  pTimer->pTimer = new QTimer(m_pContext.get());
  pTimer->pTimer->setSingleShot(!periodic);
  pTimer->pTimer->setTimerType(Qt::PreciseTimer);
  QObject::connect(pTimer->pTimer, &QTimer::timeout, m_pContext.get(), [this, id] {
    auto found = m_timers.find(id);
    if (found == m_timers.end()) return;
    std::shared_ptr<std::function<void()>> pCallback = found->second->pCallback;
    if (!found->second->bPeriodic) KillTimer(id);
    if (pCallback && *pCallback) (*pCallback)();
  });
  pTimer->pTimer->start(int(std::min<uint32_t>(ms, INT32_MAX)));
  m_timers.emplace(id, std::move(pTimer));
  return id;
}

void CQtEventLoop::KillTimer(TimerId id) {
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return;
  it->second->pTimer->stop();
  Retire(it->second->pTimer);
  m_timers.erase(it);
}

void CQtEventLoop::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(m_pContext.get(), std::move(fn), Qt::QueuedConnection);
}

void CQtEventLoop::PostFromThread(std::function<void()> fn) {
  // A queued call posts an event to the context's thread: safe from any
  // thread, and FIFO with Post.
  QMetaObject::invokeMethod(m_pContext.get(), std::move(fn), Qt::QueuedConnection);
}

int CQtEventLoop::Run() {
  RunUntil([] { return false; });
  return m_nQuitCode;
}

bool CQtEventLoop::RunUntil(const std::function<bool()>& done) {
  // Each round handles what is pending and sleeps only when nothing is;
  // done() can change only through an event, so it is asked after each round.
  while (!m_bQuit) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return false;
}

void CQtEventLoop::Quit(int code) {
  if (m_bQuit) return;
  m_bQuit = true;
  m_nQuitCode = code;
  if (auto* pDispatcher = QAbstractEventDispatcher::instance()) pDispatcher->wakeUp();
}

uint64_t CQtEventLoop::NowMs() const {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace veltroy::qt
