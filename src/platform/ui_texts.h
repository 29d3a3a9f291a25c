// The installer's own texts (not the boxes of the product's dialog, which
// stay exactly as they are): one table, English and Chinese, and the
// language of the run. The language follows the locale once per run:
// Chinese for zh_* (LC_ALL, else LC_MESSAGES, else LANG), English otherwise.
//
// The table is compiled in: the installer is one downloaded executable, with
// no message catalogue beside it to load.
#pragma once

#include <string>

namespace veltroy {

enum class UiLanguage { kEnglish, kChinese };

// From the locale variables as given (nullptr or "" for unset).
UiLanguage UiLanguageFromLocale(const char* pszLcAll, const char* pszLcMessages, const char* pszLang);
// The run's language: from the environment on first use, or as set.
UiLanguage CurrentUiLanguage();
void SetUiLanguage(UiLanguage language);

enum class UiText {
  kPromptYesNo,
  kPromptAbortRetryIgnore,
  kPromptRetryCancel,
  kInstallDirectory,  // %s: the directory
  kStoppedIncomplete,
  kInterrupted,
  kInterruptedAgain,
  kPickAnotherDirectory,  // after No to the overwrite question
  kNetworkErrorDetail,    // %d code, %s server, %s what it means
  kConnectionEnded,       // %s server
  kCannotWriteLog,        // %s file, %s reason
  kCannotWriteFile,       // %s file, %s reason: a file of the installation
  kWriteIncomplete,       // the reason when the system gave none
  kLocalPageTitle,        // the web panel's page when the dispatcher cannot be reached
  kLocalPageBody,
  kUninstallQuestion,     // %s product, %s directory
  kUninstallNoFileList,   // %s directory
  kUninstallBadFileList,  // %s file
  kUninstallNoPathList,   // %s directory
  kUninstallDone,         // %s product, %s directory
  kUninstallInUse,        // %s file, %s reason
  kUninstallNotFound,     // %s product
  kUninstallNeedsAnswer,
  kUninstallDeclined,
  kFileUsedBy,          // %s: the programs that hold the file
  kWaitingForServer,    // %s server, %u seconds without data
  kRefusedEntry,        // %s the entry (its directory and name as listed), %s why: the release is refused
  kRefusalLeaves,       // why: its path leaves the install directory
  kRefusalLink,         // why: a link on its way
  kRefusalFile,         // why: a file where a directory belongs
  kRefusalName,         // why: a name the system reads otherwise
  kAnotherInstaller,    // %s the directory: another installer is working on it
  kProxyRefusedBox,     // %s proxy, %s reason: the box of a proxy that refused the tunnel
  kProxyRefusedDetail,  // %s proxy, %s server, %s reason, %d code
  kThroughProxy,        // %s server, %s proxy: "server through the proxy"
  kLimitRate,           // %s rate: the bandwidth limit of the run
};

const char* Text(UiText id);
// Text(id) with printf arguments.
std::string FormatText(UiText id, ...);

// What a WinSock number or one of our own close codes (0, 4401..4410, 4420..4422) means.
std::string NetworkErrorWords(int nCode);
// The system's reason for an errno, in the run's language.
std::string SystemErrorText(int nErrno);

}  // namespace veltroy
