// The tests' way into the install session's private state: a socket
// attached, a state set, what the reception and the staging area hold.
#pragma once

#include <memory>
#include <string>

#include "install/install_session.h"
#include "install/reception.h"
#include "install/staging_store.h"

namespace veltroy {

struct CInstallSessionTestAccess {
  using S = CInstallSession;
  static std::unique_ptr<CClientSocket>& Socket(S& s) { return s.m_pSocket; }
  static std::string& InstallDir(S& s) { return s.m_strInstallDir; }
  static bool& Installing(S& s) { return s.m_bInstalling; }
  static CReception& Reception(S& s) { return *s.m_pReception; }
  static CStagingStore& Staging(S& s) { return *s.m_pStaging; }
  static CLoopWorker& Worker(S& s) { return s.m_worker; }
  static InstallHooks& Hooks(S& s) { return s.m_hooks; }
  static CInstallSession::State& State(S& s) { return s.m_state; }
  static void Apply(S& s, const ReceptionEffect& e) { s.Apply(e); }
  // The proxy the last attempt went through (its display form) and its words.
  static std::string& Proxy(S& s) { return s.m_strProxy; }
  static std::string& ProxyReason(S& s) { return s.m_strProxyReason; }
};

}  // namespace veltroy
