/*
 * Loads the configuration, settles the proxy route for the first server unless one was chosen,
 * then runs the dialog; the route has to come first because the dialog's constructor copies it
 * into the session's settings.
 */
#include "ui/run_setup.h"

#include <memory>

#include "platform/run_log.h"
#include "ui/setup_dlg.h"

namespace veltroy {

int RunSetup(CSetupApp& app, IFace& face) {
  if (!app.LoadConfiguration(face)) return 255;
  if (!app.m_bProxyChosen && !app.m_Servers.empty()) {
    // A face without --proxy: the environment, else the system's settings.
    std::string strWarning;
    app.m_proxyRoute = ChooseProxyRoute(false, {}, app.m_Servers.front().host, app.m_Servers.front().port, strWarning);
    if (!strWarning.empty()) RunLog("proxy: " + strWarning);
    app.m_bProxyChosen = true;
  }
  if (app.m_proxyRoute.proxy.Enabled()) RunLog("proxy: " + app.m_proxyRoute.proxy.Display());
  std::unique_ptr<IWindow> pWindow = face.CreateDialogWindow();
  if (!pWindow) return 255;
  int nCode;
  {
    CSetupDlg dlg(app, &app.m_Servers, *pWindow);
    nCode = dlg.DoModal();
  }
  // Keeps the low byte: -1 becomes 255.
  return nCode & 0xFF;
}

}  // namespace veltroy
