// windows.h for the Windows face. Its MessageBox macro would rename the
// window interface's member of that name in our files only; we call
// MessageBoxW by its own name.
#pragma once

#include <windows.h>
#undef MessageBox
