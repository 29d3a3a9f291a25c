// Drive letters: fixed and RAM disks qualify; removable, network and optical
// drives are listed but never asked for their space (an empty floppy or card
// reader would stop the program with a system box).
#include "platform/drives.h"

#include "platform/win32_text.h"

namespace veltroy {

std::vector<DriveInfo> ListDrives() {
  std::vector<DriveInfo> drives;
  const DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    DriveInfo d;
    d.strRoot = std::string(1, static_cast<char>('A' + i)) + ":\\";
    const UINT type = GetDriveTypeW(Widen(d.strRoot).c_str());
    d.bFixed = type == DRIVE_FIXED || type == DRIVE_RAMDISK;
    if (d.bFixed) d.bQueryOk = QueryFreeBytes(d.strRoot, d.nFreeBytes);
    drives.push_back(std::move(d));
  }
  return drives;
}

bool QueryFreeBytes(const std::string& strPath, uint64_t& nFree) {
  const std::wstring path = Widen(strPath);
  if (path.empty()) return false;
  ULARGE_INTEGER total{}, free{};
  const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  const BOOL ok = GetDiskFreeSpaceExW(path.c_str(), nullptr, &total, &free);
  SetErrorMode(oldMode);
  if (!ok) return false;
  nFree = free.QuadPart;
  return true;
}

}  // namespace veltroy
