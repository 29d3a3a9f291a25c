#include "frontend/qt/qt_main.h"

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef VELTROY_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include "app/setup_app.h"
#include "frontend/console/console_args.h"
#include "frontend/qt/qt_face.h"
#include "frontend/qt/web_panel.h"
#include "platform/run_log.h"
#include "platform/ui_texts.h"
#include "ui/run_setup.h"

namespace veltroy::qt {
namespace {

// The environment variable replaces the default directory rather than adding to it: with /opt/p
// set, only /opt/p/libqxcb.so is looked for.
bool PlatformPluginInstalled(const char* pszFile) {
  const QString dir =
      qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH", QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
  return QFileInfo::exists(dir + "/" + pszFile);
}

bool XServerReachable() {
#ifdef VELTROY_HAVE_XCB
  // Qt aborts the process when its plugin cannot open the display; asking
  // first lets the console face take over instead.
  xcb_connection_t* pConnection = xcb_connect(nullptr, nullptr);
  // xcb_connect hands back an object even when the connection failed, so the error state decides,
  // and a failed connection must still be disconnected to free it.
  const bool bOk = pConnection && xcb_connection_has_error(pConnection) == 0;
  if (pConnection) xcb_disconnect(pConnection);
  return bOk;
#else
  return true;
#endif
}

bool WaylandSocketExists() {
  const QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
  if (name.isEmpty()) return false;
  if (name.startsWith('/')) return QFileInfo::exists(name);
  // A relative name is resolved against the runtime directory: wayland-0 with /run/user/1000 gives
  // /run/user/1000/wayland-0. Only the existence of the file is checked; nothing connects to it.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + "/" + name);
}

bool DisplayAvailable() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  // Matching by prefix lets platform options through, as in "vnc:size=800x600".
  for (const char* pszNoDisplay : {"offscreen", "minimal", "vnc", "linuxfb", "eglfs"}) {
    if (platform.startsWith(pszNoDisplay)) return true;
  }
  const bool bWayland = WaylandSocketExists() && PlatformPluginInstalled("libqwayland-generic.so");
  if (platform.startsWith("wayland")) return bWayland;
  if (!qgetenv("DISPLAY").isEmpty() && PlatformPluginInstalled("libqxcb.so") && XServerReachable()) return true;
  // X wins when both displays work. Wayland is chosen here only if no platform was named; with
  // "xcb" named and no X server the answer is false.
  if (bWayland && platform.isEmpty()) {
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    return true;
  }
  return false;
}

}  // namespace

bool WantsWindow(int argc, char** argv) { return !console::AsksForConsole(argc, argv) && DisplayAvailable(); }

namespace {

// The web panel's step reports go the way the install goes: the proxy of
// the run (--proxy, else the environment) unless the statistics host
// bypasses it. Qt's application proxy serves both panels.
void UseReportProxy(const CSetupApp& app) {
  std::string strWarning;
  const ProxyRoute route =
      app.m_bProxyChosen
          ? app.m_proxyRoute
          : ProxyRouteFromEnvironment([](const char* pszName) { return std::getenv(pszName); }, strWarning);
  std::string strHost = app.StatsHost();
  if (const size_t colon = strHost.rfind(':'); colon != std::string::npos && strHost.find(':') == colon)
    strHost.resize(colon);
  const ProxySettings proxy = route.For(strHost);
  if (!proxy.Enabled()) return;
  QNetworkProxy::setApplicationProxy(
      QNetworkProxy(proxy.kind == ProxyKind::kHttp ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy,
                    QString::fromStdString(proxy.host), static_cast<quint16>(proxy.port),
                    QString::fromStdString(proxy.user), QString::fromStdString(proxy.password)));
}

}  // namespace

int RunWindowed(int argc, char** argv) {
  // The window takes one option of the console's: --log FILE.
  const std::string strLog = console::LogFileArgument(argc, argv);
  std::string strError;
  if (!strLog.empty() && !OpenRunLog(strLog, strError))
    std::fprintf(stderr, "veltroy-setup: %s\n",
                 FormatText(UiText::kCannotWriteLog, strLog.c_str(), strError.c_str()).c_str());
  RunLog("veltroy-setup started with the window");
  PrepareWebEngineEnvironment();
  int nArgc = argc;  // QApplication keeps a reference to it
  QApplication app(nArgc, argv);
  // The engine reports its start-up parameters on every run; a user who
  // starts the installer from a terminal needs none of that.
  if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  SetUpApplication();
  CQtFace face;
  CSetupApp setupApp;
  console::ApplyNetworkArguments(argc, argv, setupApp, [](const std::string& strLine) { RunLog(strLine); });
  UseReportProxy(setupApp);
  return RunSetup(setupApp, face);
}

}  // namespace veltroy::qt
