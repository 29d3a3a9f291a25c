#include "frontend/qt/web_panel.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QtGlobal>
#include <cstdlib>

#include "platform/ui_texts.h"

namespace veltroy::qt {

QString UnreachablePageHtml() {
  const bool bChinese = CurrentUiLanguage() == UiLanguage::kChinese;
  return QStringLiteral(
             "<!DOCTYPE html><html lang=\"%1\"><head><meta charset=\"utf-8\"><title>%2</title></head>"
             "<body style=\"font-family:sans-serif;color:#444;text-align:center;margin-top:2em\">"
             "<h3>%2</h3><p>%3</p></body></html>")
      .arg(bChinese ? QStringLiteral("zh-CN") : QStringLiteral("en"), QString::fromUtf8(Text(UiText::kLocalPageTitle)),
           QString::fromUtf8(Text(UiText::kLocalPageBody)));
}

bool ShowsUnreachablePage(const QString& strUrl) {
  return strUrl.startsWith(QStringLiteral("http://")) || strUrl.startsWith(QStringLiteral("https://"));
}

namespace {

bool LightForced() { return qgetenv("VELTROY_QT_WEB") == "light"; }

bool EngineHelperInstalled() {
  QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (helper.isEmpty()) helper = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess";
  const QFileInfo info(helper);
  return info.isFile() && info.isExecutable();
}

bool PlatformCanDraw() {
  // The engine needs a real window system; the offscreen and minimal
  // platforms are for tests.
  QString platform = QGuiApplication::platformName();
  if (platform.isEmpty()) platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  return !platform.startsWith("offscreen") && !platform.startsWith("minimal");
}

// A number from a /proc/sys file, or fallback when it cannot be read.
long ProcSysValue(const char* pszPath, long fallback) {
  QFile file(QString::fromUtf8(pszPath));
  if (!file.open(QIODevice::ReadOnly)) return fallback;
  bool bOk = false;
  const long n = file.readAll().trimmed().toLong(&bOk);
  return bOk ? n : fallback;
}

// The engine's sandbox needs unprivileged user namespaces; where it cannot
// have them the engine aborts the whole process, so the light view is used
// (the sandbox is never switched off for an ordinary user).
bool SandboxCanStart() {
  if (geteuid() == 0) return true;  // runs without it (PrepareWebEngineEnvironment)
  if (ProcSysValue("/proc/sys/user/max_user_namespaces", 1) <= 0) return false;
  if (ProcSysValue("/proc/sys/kernel/unprivileged_userns_clone", 1) == 0) return false;
  if (ProcSysValue("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", 0) == 1) return false;
  return true;
}

}  // namespace

bool WebEngineUsable() {
#ifdef VELTROY_HAVE_WEBENGINE
  return !LightForced() && EngineHelperInstalled() && PlatformCanDraw() && SandboxCanStart();
#else
  return false;
#endif
}

void PrepareWebEngineEnvironment() {
#ifdef VELTROY_HAVE_WEBENGINE
  // The engine refuses to start as root unless its sandbox is off; a normal
  // user keeps the sandbox.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
}

std::unique_ptr<IWebPanel> MakeWebPanel(QWidget* pParent, IWebPanel::LoadFinished onFinished) {
  if (WebEngineUsable()) {
    if (auto pEngine = MakeEngineWebPanel(pParent, onFinished)) return pEngine;
  }
  return MakeLightWebPanel(pParent, std::move(onFinished));
}

#ifndef VELTROY_HAVE_WEBENGINE
std::unique_ptr<IWebPanel> MakeEngineWebPanel(QWidget*, IWebPanel::LoadFinished) { return nullptr; }
#endif

}  // namespace veltroy::qt
