// Where the application reads its numbered configuration texts and build
// constants from: the table generated into this executable, or (in tests) a
// table of their own.
#pragma once

#include "app/build_config.h"

namespace veltroy {

class IConfigSource {
 public:
  virtual ~IConfigSource() = default;
  // The verbatim text of entry nId, or nullptr when the build has none.
  virtual const char* Raw(int nId) const = 0;
  virtual const BuildConstants& Constants() const = 0;
};

// The table linked into this executable (BuildConfigRaw, GetBuildConstants).
const IConfigSource& BuiltInConfig();

}  // namespace veltroy
