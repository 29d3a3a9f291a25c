// veltroy-qt-shots: the installer's window and dialog logic on the real
// display (Xvfb in scripts/screenshot), driven through its scenes, with a
// PNG of the whole screen at each moment worth seeing. Linked once per build
// configuration (the default one and group 14).
//
//   veltroy-qt-shots --out DIR --server HOST:PORT --stats HOST:PORT [--prefix NAME]
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/setup_app.h"
#include "frontend/qt/about_box.h"
#include "frontend/qt/qt_face.h"
#include "frontend/qt/qt_window.h"
#include "frontend/qt/web_panel.h"
#include "support_gui.h"
#include "ui/setup_dlg.h"

namespace veltroy::qt {
namespace {

using test::WaitFor;

// The built-in table with the servers and the statistics host of this run.
class CShotConfig final : public IConfigSource {
 public:
  CShotConfig(std::string strServer, std::string strStats)
      : m_strServer(std::move(strServer)), m_strStats(std::move(strStats)) {
    m_constants = BuiltInConfig().Constants();
    m_constants.pszStatsHost = m_strStats.c_str();
  }
  const char* Raw(int nId) const override {
    if (nId >= kCfgServerAuto && nId < kCfgServerAuto + 4) return m_strServer.c_str();
    return BuiltInConfig().Raw(nId);
  }
  const BuildConstants& Constants() const override { return m_constants; }

 private:
  std::string m_strServer, m_strStats;
  BuildConstants m_constants;
};

QString g_outDir;
QString g_prefix;
int g_nFailures = 0;

// Takes the screen. Outside a socket notification the window gets a few
// rounds to paint; inside one (the progress bar) it paints at once instead,
// since a nested round could run what the install posted and free the socket
// that is reporting.
void Shot(const char* pszName, QWidget* pPaintNow = nullptr) {
  if (pPaintNow) {
    pPaintNow->repaint();
  } else {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  const QString path = g_outDir + "/" + g_prefix + pszName + ".png";
  const int nRc = QProcess::execute("import", {"-window", "root", path});
  std::printf("%s %s\n", nRc == 0 ? "wrote" : "FAILED", qPrintable(path));
  if (nRc != 0) ++g_nFailures;
}

void Settle(int ms) {
  WaitFor([] { return false; }, ms);
}

void Check(bool bOk, const char* pszWhat) {
  if (bOk) return;
  std::fprintf(stderr, "veltroy-qt-shots: %s\n", pszWhat);
  ++g_nFailures;
}

struct Scene {
  CShotConfig config;
  std::unique_ptr<CQtFace> pFace = std::make_unique<CQtFace>();
  CSetupApp app{config, "veltroy-setup"};
  std::unique_ptr<CQtWindow> pWnd;
  std::unique_ptr<CSetupDlg> pDlg;

  Scene(const std::string& strServer, const std::string& strStats) : config(strServer, strStats) {}
  bool Make() {
    if (!app.LoadConfiguration(*pFace)) return false;
    pWnd = std::make_unique<CQtWindow>(pFace->Loop());
    pDlg = std::make_unique<CSetupDlg>(app, &app.m_Servers, *pWnd);
    return true;
  }
  // body runs inside the modal loop; the run ends by itself or after it.
  int Run(const std::function<void()>& body, int nEndMs) {
    pFace->Loop().Post([&] {
      body();
      if (!WaitFor([&] { return pFace->Loop().QuitRequested(); }, nEndMs)) pWnd->PostQuit(0);
    });
    return pDlg->DoModal();
  }
  void PressInstall() { QTest::mouseClick(pWnd->Control(kIdOkButton), Qt::LeftButton); }
};

// The idle dialog, the About box, and an install with its progress bar
// caught half-way, against the real server.
void IdleAboutInstalling(const std::string& strServer, const std::string& strStats) {
  Scene scene(strServer, strStats);
  if (!scene.Make()) return Check(false, "configuration refused");
  CQtWindow& wnd = *scene.pWnd;
  bool bCaught = false;
  auto* pBar = qobject_cast<QProgressBar*>(wnd.Control(kIdProgress));
  QObject::connect(pBar, &QProgressBar::valueChanged, [&](int n) {
    if (bCaught || n < 15 || n > 85) return;
    bCaught = true;
    // After the notification that moved the bar (its percentage text is set
    // in the same one), before the next.
    scene.pFace->Loop().Post([&] { Shot("02-installing", &wnd.Widget()); });
  });
  scene.Run(
      [&] {
        Settle(2500);  // the web panel's first page
        Shot("01-idle");
        scene.pFace->Loop().StartTimer(300, false, [&] {
          if (auto* pBox = test::OpenWidget<CAboutBox>()) {
            Shot("05-about");
            pBox->accept();
          }
        });
        wnd.AboutAction()->trigger();
        WaitFor([&] { return test::OpenWidget<CAboutBox>() == nullptr && !wnd.Widget().isHidden(); }, 3000);
        Settle(300);
        scene.PressInstall();
      },
      120000);
  Check(bCaught, "the progress bar was never caught between 15 and 85");
}

// The exit question and the tray icon with its menu, on a server that
// accepts and stays silent, so the install stays in its first moments.
void ExitQuestionAndTray(const std::string& strStats) {
  QTcpServer silent;
  silent.listen(QHostAddress::LocalHost, 0);
  Scene scene("127.0.0.1:" + std::to_string(silent.serverPort()), strStats);
  if (!scene.Make()) return Check(false, "configuration refused");
  CQtWindow& wnd = *scene.pWnd;
  scene.Run(
      [&] {
        Settle(1500);
        {
          // Whatever is in the directory already, go on.
          test::CBoxAnswerer overwrite({QMessageBox::Yes});
          scene.PressInstall();
          if (!WaitFor([&] { return scene.pDlg->IsInstalling(); }, 10000)) return Check(false, "install did not start");
        }
        Settle(500);
        Shot("02b-installing-state");

        bool bAsked = false;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
          QMessageBox* pBox = test::OpenWidget<QMessageBox>();
          if (!pBox || bAsked) return;
          bAsked = true;
          Shot("03-exit-question");
          pBox->button(QMessageBox::No)->click();
        });
        answer.start(300);
        QTest::keyClick(&wnd.Widget(), Qt::Key_Escape);
        WaitFor([&] { return bAsked && !test::OpenWidget<QMessageBox>(); }, 5000);
        answer.stop();
        Check(bAsked, "no exit question");

        scene.PressInstall();  // into the tray
        if (!WaitFor([&] { return wnd.TrayIcon(kIconId) != nullptr; }, 3000))
          return Check(false, "no tray icon (is a tray host running?)");
        Settle(1500);
        // The menu opens at the cursor: put it just above the tray.
        QScreen* pScreen = QGuiApplication::primaryScreen();
        QCursor::setPos(pScreen->geometry().bottomRight() - QPoint(16, 56));
        bool bMenu = false;
        QTimer menu;
        QObject::connect(&menu, &QTimer::timeout, [&] {
          auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
          if (!pMenu || bMenu) return;
          bMenu = true;
          Shot("04-tray-menu");
          pMenu->close();
        });
        menu.start(300);
        emit wnd.TrayIcon(kIconId)->activated(QSystemTrayIcon::Context);
        WaitFor([&] { return bMenu && !QApplication::activePopupWidget(); }, 5000);
        Check(bMenu, "no tray menu");
        wnd.PostQuit(0);
      },
      1000);
}

// A build without the web panel: its idle dialog.
void IdleOnly(const std::string& strServer, const std::string& strStats) {
  Scene scene(strServer, strStats);
  if (!scene.Make()) return Check(false, "configuration refused");
  scene.Run(
      [&] {
        Settle(1500);
        Shot("06-group14-idle");
        scene.pWnd->PostQuit(0);
      },
      1000);
}

}  // namespace
}  // namespace veltroy::qt

int main(int argc, char** argv) {
  std::string strServer = "127.0.0.1:5210", strStats = "127.0.0.1:5280";
  QString outDir = ".", prefix;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--out")) outDir = argv[i + 1];
    if (!std::strcmp(argv[i], "--server")) strServer = argv[i + 1];
    if (!std::strcmp(argv[i], "--stats")) strStats = argv[i + 1];
    if (!std::strcmp(argv[i], "--prefix")) prefix = argv[i + 1];
  }
  veltroy::qt::PrepareWebEngineEnvironment();
  QApplication app(argc, argv);
  veltroy::qt::SetUpApplication();
  veltroy::qt::g_outDir = outDir;
  veltroy::qt::g_prefix = prefix;
  QDir().mkpath(outDir);
  const char* pszGroup = veltroy::BuiltInConfig().Raw(veltroy::kCfgGroupId);
  const bool bPanel = pszGroup && (std::strcmp(pszGroup, "13") == 0 || std::strcmp(pszGroup, "15") == 0);
  if (bPanel) {
    veltroy::qt::ExitQuestionAndTray(strStats);
    veltroy::qt::IdleAboutInstalling(strServer, strStats);
  } else {
    veltroy::qt::IdleOnly(strServer, strStats);
  }
  return veltroy::qt::g_nFailures == 0 ? 0 : 1;
}
