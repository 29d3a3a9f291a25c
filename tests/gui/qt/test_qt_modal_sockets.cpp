// Socket events keep flowing while a modal box is open: a raw watch and the
// platform's asynchronous socket, both on the Qt loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

#include "frontend/qt/qt_event_loop.h"
#include "frontend/qt/qt_window.h"
#include "platform/async_socket.h"
#include "support_gui.h"

namespace veltroy::qt {
namespace {

using test::OpenWidget;

// Both ends are non-blocking. The destructor closes only descriptors that are not negative, so a
// test that closes an end or hands it over sets it to -1 to prevent a second close.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd)); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Closes the open box with OK once cond holds; polled from the loop.
class CCloseBoxWhen {
 public:
  explicit CCloseBoxWhen(std::function<bool()> cond) : m_cond(std::move(cond)) {
    auto* pTimer = new QTimer(&m_context);
    QObject::connect(pTimer, &QTimer::timeout, &m_context, [this] {
      if (QMessageBox* pBox = OpenWidget<QMessageBox>(); pBox && m_cond()) pBox->button(QMessageBox::Ok)->click();
    });
    pTimer->start(5);
  }

 private:
  std::function<bool()> m_cond;
  // Declared after m_cond and so destroyed before it: the timer, a child of this object, is gone
  // before the condition it calls.
  QObject m_context;
};

TEST(QtModalSockets, WatchedSocketIsServedWhileAMessageBoxIsOpen) {
  CQtEventLoop loop;
  CQtWindow wnd(loop);
  Pair pair;
  std::string got;
  bool bBoxWasOpen = false;
  loop.WatchFd(pair.fd[0], IEventLoop::kRead, [&](unsigned) {
    char buf[16];
    ssize_t n = read(pair.fd[0], buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    bBoxWasOpen = OpenWidget<QMessageBox>() != nullptr;
  });
  // Written once the box is up.
  QTimer writer;
  QObject::connect(&writer, &QTimer::timeout, [&] {
    if (OpenWidget<QMessageBox>() && got.empty()) {
      (void)!write(pair.fd[1], "ping", 4);
      // One write only: a second tick before the read would make got "pingping", which the
      // closer's condition does not match, and the box would stay open.
      writer.stop();
    }
  });
  writer.start(5);
  CCloseBoxWhen closer([&] { return got == "ping"; });
  EXPECT_EQ(kIdOk, wnd.MessageBox("网络错误(0)，请检查您的网络。", "错误", MsgButtons::Ok, MsgIcon::Error, kIdOk));
  EXPECT_EQ("ping", got);
  EXPECT_TRUE(bBoxWasOpen);
  // pair is destroyed before loop, so the watch has to go while the descriptor is still open.
  loop.UnwatchFd(pair.fd[0]);
}

TEST(QtModalSockets, AHandlerThatOpensABoxBeforeReadingIsNotifiedAgainInsideIt) {
  // Level-triggered: the unread data keeps the watch ready inside the box's
  // loop. Code that shows a box from a read handler must expect this.
  CQtEventLoop loop;
  CQtWindow wnd(loop);
  Pair pair;
  (void)!write(pair.fd[1], "x", 1);
  int nDepth = 0, nMaxDepth = 0, nCalls = 0;
  bool bRead = false;
  loop.WatchFd(pair.fd[0], IEventLoop::kRead, [&](unsigned) {
    ++nCalls;
    nMaxDepth = std::max(nMaxDepth, ++nDepth);
    // The first call leaves the byte unread and opens the box; the second, run by the box's loop
    // at depth 2, reads it. That lets the closer press OK, and both calls return: two calls,
    // greatest depth 2.
    if (nDepth == 1) {
      wnd.MessageBox("x", "提示", MsgButtons::Ok, MsgIcon::None, kIdOk);
    } else {
      char c;
      bRead = read(pair.fd[0], &c, 1) == 1;
    }
    --nDepth;
  });
  CCloseBoxWhen closer([&] { return bRead; });
  // bRead turns true while the first call is still inside MessageBox, so the run also waits for
  // the depth to fall back to 0.
  EXPECT_TRUE(loop.RunUntil([&] { return bRead && nDepth == 0; }));
  loop.UnwatchFd(pair.fd[0]);
  EXPECT_EQ(2, nMaxDepth);
  EXPECT_EQ(2, nCalls);
}

class CRecordingSocket final : public CAsyncSocket {
 public:
  using CAsyncSocket::CAsyncSocket;
  void OnReceive(int) override {
    char buf[64];
    int n = Receive(buf, sizeof buf);
    if (n > 0) m_strGot.append(buf, size_t(n));
  }
  void OnClose(int nCode) override {
    m_bClosed = true;
    m_nCloseCode = nCode;
  }
  std::string m_strGot;
  bool m_bClosed = false;
  // Starts at -1 so that the 0 of an orderly close cannot be mistaken for OnClose not having run.
  int m_nCloseCode = -1;
};

TEST(QtModalSockets, AsyncSocketRunsOnTheQtLoopInsideABox) {
  CQtEventLoop loop;
  CQtWindow wnd(loop);
  Pair pair;
  CRecordingSocket socket(loop);
  ASSERT_TRUE(socket.Attach(pair.fd[0]));
  pair.fd[0] = -1;  // the socket owns it now
  QTimer writer;
  QObject::connect(&writer, &QTimer::timeout, [&] {
    if (!OpenWidget<QMessageBox>()) return;
    writer.stop();
    (void)!write(pair.fd[1], "frame", 5);
    // Closing right after the write puts the end of the stream behind the five bytes. The closer
    // waits for OnClose, so the text check shows that the data was delivered as well.
    close(pair.fd[1]);
    pair.fd[1] = -1;
  });
  writer.start(5);
  CCloseBoxWhen closer([&] { return socket.m_bClosed; });
  wnd.MessageBox("x", "提示", MsgButtons::Ok, MsgIcon::None, kIdOk);
  EXPECT_EQ("frame", socket.m_strGot);
  EXPECT_TRUE(socket.m_bClosed);
  EXPECT_EQ(0, socket.m_nCloseCode);
  socket.Close();
  EXPECT_EQ(0u, loop.WatchCount()) << "a closed socket leaves no watch behind";
}

}  // namespace
}  // namespace veltroy::qt
