// No system-wide proxy setting on Linux beyond the environment variables.
#include "platform/system_proxy.h"

namespace veltroy {

SystemProxy QuerySystemProxy(const std::string& /*strUrl*/) { return {}; }

}  // namespace veltroy
