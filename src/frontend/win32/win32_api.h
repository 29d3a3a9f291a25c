// The system headers of the Windows face, in the order they need. The
// MessageBox macro of windows.h would rename the window interface's member of
// that name in our files only; we call MessageBoxW by its own name.
#pragma once

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on
#undef MessageBox
