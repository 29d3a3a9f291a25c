// Name lookup of a statically linked installer. glibc's lookups (host
// names, the user's home directory) go through NSS, which loads the modules
// that /etc/nsswitch.conf names as shared libraries of the glibc that the
// program was linked with: on another system they may be missing (an empty
// root, a container) or of another version. The static installer keeps to
// the modules built into glibc itself (files, dns): /etc/hosts, the DNS
// servers of /etc/resolv.conf, /etc/passwd. Nothing to do in a dynamic
// build, which uses the system's configuration, nor on Windows.
#pragma once

namespace veltroy {

// Called once at start-up, before any thread starts.
void PrepareNameLookup();

}  // namespace veltroy
