// Message boxes of the Windows face: MessageBoxW with the caption, buttons,
// icon and default button the dialog asks for. The box's own loop keeps the
// installer's sockets and timers served; a quit request closes it.
#pragma once

#include <string>

#include "frontend/win32/win32_api.h"
#include "platform/window.h"

namespace veltroy::win32 {

// The MB_ flags for a box: buttons, icon, and the default button (the one
// whose answer is nDefaultButton; any other value leaves the first).
UINT MessageBoxStyle(MsgButtons buttons, MsgIcon icon, int nDefaultButton);

// Shows the box owned by hOwner (may be null) and returns the answer
// (kIdOk, kIdYes, ...). When the loop is asked to quit while it is open, the
// box closes with the neutral answer.
int RunMessageBox(IEventLoop& loop, HWND hOwner, const std::string& strText, const std::string& strCaption,
                  MsgButtons buttons, MsgIcon icon, int nDefaultButton);

}  // namespace veltroy::win32
