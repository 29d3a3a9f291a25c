// Message boxes of the Qt face: the captions, buttons, icons and default
// button the dialog asks for, modal to their owner, answered inside the
// installer's loop so that socket events keep flowing while one is open.
#pragma once

#include <string>

#include "platform/window.h"

class QWidget;

namespace veltroy::qt {

// Returns the answer (kIdOk, kIdYes, ...). nDefaultButton is the answer whose
// button is the default; any other value leaves the first button default.
// When the loop is asked to quit while the box is open, the box closes and
// the answer is the one that changes nothing: No, Abort or OK.
int RunMessageBox(IEventLoop& loop, QWidget* pOwner, const std::string& strText, const std::string& strCaption,
                  MsgButtons buttons, MsgIcon icon, int nDefaultButton);

}  // namespace veltroy::qt
