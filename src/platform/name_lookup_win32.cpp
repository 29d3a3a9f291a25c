#include "platform/name_lookup.h"

namespace veltroy {

void PrepareNameLookup() {}

}  // namespace veltroy
