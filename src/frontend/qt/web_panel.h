// The web panel of the installer dialog: a view that can be navigated and
// hidden and that reports each finished load. Two builds of it: the web
// engine, and a light view (no scripts) that is always there and takes over
// where the engine is absent or cannot start.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace veltroy::qt {

class IWebPanel {
 public:
  using LoadFinished = std::function<void(const std::string& strUrl)>;
  virtual ~IWebPanel() = default;
  virtual QWidget* Widget() = 0;
  // Starts a load; every load ends in one LoadFinished call, delivered
  // through the event loop: a failed load, an error page or an unknown
  // scheme count as finished.
  virtual void Navigate(const QString& url) = 0;
  virtual const char* Kind() const = 0;  // "engine" or "light"
};

std::unique_ptr<IWebPanel> MakeLightWebPanel(QWidget* pParent, IWebPanel::LoadFinished onFinished);
// Null when this build has no engine or the engine cannot start here.
std::unique_ptr<IWebPanel> MakeEngineWebPanel(QWidget* pParent, IWebPanel::LoadFinished onFinished);

// The engine unless VELTROY_QT_WEB=light, the build has none, or it cannot
// start; then the light view. Never fails.
std::unique_ptr<IWebPanel> MakeWebPanel(QWidget* pParent, IWebPanel::LoadFinished onFinished);

// Whether the web engine can run in this process (built in, its helper
// process installed, a platform it can draw on). Call before the
// application object exists to prepare its environment too.
bool WebEngineUsable();
// Our own page for a statistics address that cannot be reached (instead of
// the engine's error page), in the installer's language.
QString UnreachablePageHtml();
// Whether a failed load of this address shows that page: web addresses
// only (the local page of other groups stays as it is).
bool ShowsUnreachablePage(const QString& strUrl);
void PrepareWebEngineEnvironment();

}  // namespace veltroy::qt
