#include "platform/name_lookup.h"

#ifdef VELTROY_STATIC_GLIBC
// glibc's own: which services a database uses, instead of nsswitch.conf.
extern "C" int __nss_configure_lookup(const char* pszDatabase, const char* pszServices);
#endif

namespace veltroy {

void PrepareNameLookup() {
#ifdef VELTROY_STATIC_GLIBC
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
#endif
}

}  // namespace veltroy
