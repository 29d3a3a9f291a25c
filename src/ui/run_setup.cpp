/*
 * Loads the configuration, creates the window, runs the dialog on it and returns the low eight
 * bits of its code.
 */
#include "ui/run_setup.h"

#include <memory>

#include "ui/setup_dlg.h"

namespace veltroy {

int RunSetup(CSetupApp& app, IFace& face) {
  if (!app.LoadConfiguration(face)) return 255;
  std::unique_ptr<IWindow> pWindow = face.CreateDialogWindow();
  if (!pWindow) return 255;
  int nCode;
  {
    CSetupDlg dlg(app, &app.m_Servers, *pWindow);
    nCode = dlg.DoModal();
  }
  return nCode & 0xFF;
}

}  // namespace veltroy
