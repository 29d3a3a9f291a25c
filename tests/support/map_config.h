// A build-configuration table for tests: the demo build's entries, which a
// test changes or removes one by one.
#pragma once

#include <map>
#include <string>

#include "app/config_source.h"

namespace veltroy::test {

class MapConfig : public IConfigSource {
 public:
  // The entries and constants of the demo build (config/default.conf), with
  // the servers on 127.0.0.1:5210 and the statistics host 127.0.0.1:5280.
  MapConfig();

  const char* Raw(int nId) const override;
  const BuildConstants& Constants() const override { return m_constants; }

  void Set(int nId, const std::string& strValue) { m_entries[nId] = strValue; }
  void Erase(int nId) { m_entries.erase(nId); }
  // Every configured server (121..124) on host:port.
  void SetServers(const std::string& strHost, unsigned nPort);

  std::map<int, std::string> m_entries;
  BuildConstants m_constants;
};

}  // namespace veltroy::test
