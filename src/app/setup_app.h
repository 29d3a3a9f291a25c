// The application object: reads and checks the build configuration and the
// file-name tags once, builds the server list and the product id list. The
// dialog that uses it is run by ui/run_setup.h (the dialog depends on the
// application, never the reverse).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config_source.h"
#include "msg/cipher.h"
#include "msg/work_pool.h"
#include "net/proxy_settings.h"
#include "net/server_list.h"
#include "platform/threads.h"
#include "platform/window.h"

namespace veltroy {

using ProductIdList = std::vector<uint32_t>;

// Configuration entry numbers.
enum ConfigId : int {
  kCfgAboutMenu = 101,
  kCfgSocketInitFailed = 103,
  kCfgProductIds = 112,
  kCfgGroupId = 113,
  kCfgMainExe = 114,
  kCfgProductName = 115,
  kCfgDefaultSubDir = 116,
  kCfgTestFlag = 117,
  kCfgChannelId = 118,
  kCfgShortcutName = 119,
  kCfgRegKeyPath = 120,
  kCfgServerAuto = 121,  // 122..124: Unicom, Telecom, other
};

class CSetupApp {
 public:
  // The built-in table, the name the program was executed by, and the
  // platform's socket start-up.
  CSetupApp();
  // For tests: their own table, an executable name (a path is cut to its
  // base name) and socket start-up (null: the platform's).
  CSetupApp(const IConfigSource& config, std::string strExeName, std::function<bool()> fnStartSockets = {});

  // Steps up to the dialog: every check in order. false after the failing
  // check's message has been shown through the face.
  bool LoadConfiguration(IFace& face);

  // One entry, at most 1023 bytes, blanks stripped from both ends; a missing
  // entry reads as empty.
  void LoadConfigString(std::string& strOut, int nId) const;
  // host:port from entry nId into host and port (cut to 16 bits); carrier
  // and fallback are left alone. false (entry unchanged) unless the colon is
  // neither first nor last.
  bool ParseServerEntry(ServerEntry& entry, int nId) const;
  // Whether the upper-cased executable name holds strTag; when it does, the
  // digits (and commas when bAllowCommas) right after it go to strValue.
  void FindFileNameTag(const char* pszTag, bool& bFound, std::string& strValue, bool bAllowCommas) const;
  // Appends the pieces of strText between separators.
  static void SplitString(const std::string& strText, char chSep, std::vector<std::string>& pieces, bool bSkipEmpty);
  // "5356" or "5356,5357,12".
  std::string GetProductIdText() const;

  // The decimal conversion of the configuration: blanks, optional sign,
  // digits up to the first other character; 0 without digits; 32 bits.
  static int32_t ParseDecimal(const std::string& strText);

  // The executable's file name as it was executed (case kept), and the
  // application's title: that name without its extension.
  const std::string& ExeName() const { return m_strExeName; }
  // The payload cipher's key and tables of this build, for the socket.
  CipherKey PayloadCipher() const;
  std::string AppTitle() const;
  // host[:port] of the statistics dispatcher.
  std::string StatsHost() const;

  // The threads of the run, made here and handed to whoever needs them: the
  // bounded work pool (deciphering large replies) and the owner of the
  // dedicated threads (writers, a file's pipe, the commit's flushes, name
  // lookups, blocking work off the loop). The loop is the face's.
  CWorkPool& Pool() const { return *m_pPool; }
  CThreads& Threads() const { return *m_pThreads; }
  bool ReportsFailures() const;  // the build setting stats.failures
  // This build's group is in web.groups: it shows the web panel and reports
  // its steps to the dispatcher (13 and 15 unless the build says otherwise).
  bool ReportsSteps() const;

  // The configuration, read once at start-up.
  std::string m_strProductName;
  uint8_t m_bTestBuild = 0;
  std::string m_strMainExe;
  std::string m_strDefaultSubDir;  // native separators, ends with '/'
  ProductIdList m_ProductIds;
  int32_t m_nGroupId = 0;
  int32_t m_nChannelId = 0;
  std::string m_strShortcutName;
  std::string m_strRegKeyPath;
  ServerList m_Servers;
  std::string m_strTrustPublicKeys;  // trust.public-key; "" checks no signature
  std::string m_strTrustRootKeys;    // trust.root-keys; "" certifies no release key
  uint32_t m_nTrustThreshold = 1;    // trust.threshold
  // Flush every file before the installation is replaced, whatever the
  // build's install.durable says (set before LoadConfiguration).
  bool m_bDurable = false;
  // The proxy the install and the step reports go through (set before the
  // dialog runs: --proxy, the environment or the system's settings).
  ProxyRoute m_proxyRoute;
  bool m_bProxyChosen = false;  // false: RunSetup reads the environment and the system
  // Bytes per second the install may receive; 0 without a limit (--limit-rate,
  // else the build's net.limit-rate).
  uint64_t m_nLimitRate = 0;
  bool m_bLimitRateGiven = false;  // true: m_nLimitRate came from the command line

 private:
  const IConfigSource& m_config;
  std::string m_strExeName;
  std::function<bool()> m_fnStartSockets;
  std::unique_ptr<CWorkPool> m_pPool = std::make_unique<CWorkPool>();
  std::unique_ptr<CThreads> m_pThreads = std::make_unique<CThreads>();
};

}  // namespace veltroy
