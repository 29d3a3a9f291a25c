// The whole installer run: the application's start-up checks, then the
// modal dialog in a window of the face.
#pragma once

#include "app/setup_app.h"
#include "platform/window.h"

namespace veltroy {

// Returns the process exit status: the dialog's quit code (255 for -1), or
// 255 when a start-up check failed (its message has been shown).
int RunSetup(CSetupApp& app, IFace& face);

}  // namespace veltroy
