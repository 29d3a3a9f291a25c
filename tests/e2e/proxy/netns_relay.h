// A network namespace of the test's own with a relay into it: the relay
// listens on an ephemeral loopback port of the machine and carries every
// connection to one port inside the namespace. Programs run inside it with
// InsideArgs; nothing else of the machine reaches them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltroy::e2e {

class CNetnsRelay {
 public:
  ~CNetnsRelay();
  // false (with Why()) where no namespace can be made here.
  bool Start(uint16_t nInnerPort);
  // The relay's port on the machine's loopback.
  uint16_t Port() const { return m_nPort; }
  // argv run inside the namespace.
  std::vector<std::string> InsideArgs(const std::vector<std::string>& argv) const;
  const std::string& Why() const { return m_strWhy; }

 private:
  pid_t m_pid = -1;
  uint16_t m_nPort = 0;
  std::string m_strWhy;
};

}  // namespace veltroy::e2e
