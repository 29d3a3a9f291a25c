// The window face of veltroy-setup on its own, for the window test under
// wine: the installer with this test's configuration, started without
// arguments as a user would.
#include "frontend/win32/win32_main.h"
#include "platform/heap.h"

int main(int argc, char** argv) {
  veltroy::TuneHeapForTransfers();
  return veltroy::win32::RunWindowed(argc, argv);
}
