/*
 * Adapts the build's generated tables to IConfigSource through one stateless object, created on
 * first use and shared by all callers.
 */
#include "app/config_source.h"

namespace veltroy {

namespace {

class CBuiltInConfig : public IConfigSource {
 public:
  const char* Raw(int nId) const override { return BuildConfigRaw(nId); }
  const BuildConstants& Constants() const override { return GetBuildConstants(); }
};

}  // namespace

const IConfigSource& BuiltInConfig() {
  static const CBuiltInConfig config;
  return config;
}

}  // namespace veltroy
