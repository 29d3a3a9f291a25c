// The servers an install may use: four configured (one per carrier) and three
// built-in fallbacks. Owned by the application; the client socket reorders
// the list in place for the chosen carrier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltroy {

enum Carrier : int { kCarrierAuto = 0, kCarrierUnicom = 1, kCarrierTelecom = 2, kCarrierOther = 3 };

struct ServerEntry {
  std::string host;
  uint16_t port = 0;
  uint8_t carrier = 0;
  uint8_t fallback = 0;
};

using ServerList = std::vector<ServerEntry>;

}  // namespace veltroy
