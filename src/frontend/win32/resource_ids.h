// Resource numbers of the Windows face, shared by setup.rc and the code. The
// control ids are those of ui/dialog_ids.h (a resource script cannot read
// C++ enumerations; win32_window.cpp checks that both agree).
#pragma once

#define IDD_ABOUT 100
#define IDD_SETUP 102
#define IDI_VELTROY 128

#define IDC_INSTALL_DIR 1001
#define IDC_STATUS 1004
#define IDC_DIR_LABEL 1006
#define IDC_PROGRESS 1007
#define IDC_BROWSE 1010
#define IDC_FILE_SIZE 1011
#define IDC_WEB_PANEL 1015
#define IDC_ABOUT_INFO 1016
#define IDC_CARRIER_LABEL 1017
#define IDC_CARRIER_AUTO 1018
#define IDC_CARRIER_UNICOM 1019
#define IDC_CARRIER_TELECOM 1020
#define IDC_CARRIER_OTHER 1021

// The web panel's window class (registered before the dialog is made).
#define VELTROY_WEB_PANEL_CLASS "VeltroyWebPanel"
