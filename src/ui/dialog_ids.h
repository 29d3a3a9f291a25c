// Control, timer and icon numbers of the installer dialog.
#pragma once

namespace veltroy {

enum DialogControlId : int {
  kIdOkButton = 1,       // Install; relabelled during the install
  kIdCancelButton = 2,   // never shown; command 2 still arrives
  kIdInstallDir = 1001,  // edit
  kIdStatus = 1004,      // "正在下载安装，请稍侯..."
  kIdDirLabel = 1006,    // "安装目录:"
  kIdProgress = 1007,    // 0..100
  kIdBrowse = 1010,      // "..."
  kIdFileSize = 1011,    // percentage text
  kIdWebPanel = 1015,
  kIdAboutInfo = 1016,  // About box info line
  kIdCarrierLabel = 1017,
  kIdCarrierAuto = 1018,  // 1019 Unicom, 1020 Telecom, 1021 other
  kIdCarrierUnicom = 1019,
  kIdCarrierTelecom = 1020,
  kIdCarrierOther = 1021,
};

// System commands and the tray callback's mouse messages, as the dialog
// handles them (the Win32 face's own numbers; other faces send typed events).
constexpr unsigned kIdmAboutBox = 16, kScMinimize = 61472;
constexpr unsigned kWmLButtonUp = 0x0202, kWmRButtonUp = 0x0205;

constexpr unsigned kIconId = 128;         // the program's icon and tray icon id
constexpr unsigned kTrayCallback = 1025;  // WM_USER+1
constexpr unsigned kClosingTimer = 1001;
constexpr unsigned kClosingTimerMs = 10000;
// Checks whether the server went silent on the running install.
constexpr unsigned kStallTimer = 1002;
constexpr unsigned kStallTimerMs = 1000;
// Reconnects after a lost connection (the session says when).
constexpr unsigned kRetryTimer = 1003;

}  // namespace veltroy
