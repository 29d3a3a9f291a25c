// veltroy-setup: picks the face and runs the application. The window face
// (Qt on Linux, Win32 on Windows) wins when it can run here (a display, no
// --silent); otherwise the console.
#include <string>
#include <vector>

#include "frontend/console/console_main.h"
#include "platform/console_io.h"
#include "platform/heap.h"
#include "platform/name_lookup.h"
#include "platform/program_args.h"
#ifdef VELTROY_WITH_QT
#include "frontend/qt/qt_main.h"
#endif
#ifdef VELTROY_WITH_WIN32
#include "frontend/win32/win32_main.h"
#endif

int main(int argc, char** argv) {
  veltroy::TuneHeapForTransfers();
  veltroy::PrepareNameLookup();
  // UTF-8 arguments on every system (Windows gives the narrow argv in its
  // ANSI code page).
  std::vector<std::string> args = veltroy::ProgramArguments(argc, argv);
  std::vector<char*> utf8;
  for (auto& a : args) utf8.push_back(a.data());
  utf8.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = utf8.data();
#ifdef VELTROY_WITH_QT
  if (veltroy::qt::WantsWindow(argc, argv)) return veltroy::qt::RunWindowed(argc, argv);
#endif
#ifdef VELTROY_WITH_WIN32
  if (veltroy::win32::WantsWindow(argc, argv)) return veltroy::win32::RunWindowed(argc, argv);
#endif
  // A window program on Windows: the console face writes to the console of
  // the program that started it.
  veltroy::AttachParentConsole();
#ifdef VELTROY_WITH_WIN32
  return veltroy::console::Run(argc, argv, veltroy::win32::UninstallBoxes(argc, argv));
#else
  return veltroy::console::Run(argc, argv);
#endif
}
